#include "core/remote/tablet_events.hpp"

#include "core/background.hpp"
#include "core/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace lanternix::core {

namespace asio = boost::asio;

namespace {

// The tablet's side of the stream: its close, or its queue's end, marks the stream gone.
asio::awaitable<void> watch_tablet_side(StreamReceiver from_tablet,
                                        std::shared_ptr<ScreenStream> stream) {
  while (auto item = co_await from_tablet.next()) {
    if (std::holds_alternative<StreamClose>(*item)) {
      break;
    }
  }
  stream->gone.set(true);
}

} // namespace

asio::awaitable<StreamOpened> open_tablet_stream(std::weak_ptr<Core> weak, TabletCaller caller,
                                                 std::string path) {
  auto core = weak.lock();
  if (!core || path.substr(0, std::min(path.find('?'), path.size())) != "/events") {
    StreamOpened refused = std::unexpected(StreamRefusal{4404, "No such stream."});
    co_return refused;
  }
  auto [to_app, from_tablet] = remote::unbounded_queue<StreamMessage>();
  auto [to_tablet, from_app] = remote::unbounded_queue<StreamMessage>();
  auto stream = std::make_shared<ScreenStream>();
  // The forwarder holds the only sending end towards the tablet: when it ends, the session sees
  // the app's queue end and closes the stream.
  auto sender = std::make_shared<std::optional<StreamSender>>(std::move(to_tablet));
  stream->send_text = [sender](std::string text) {
    return *sender && !(*sender)->send(StreamText{std::move(text)});
  };
  stream->close = [sender](std::uint16_t code, std::string reason) {
    if (*sender) {
      (void)(*sender)->send(StreamClose{code, std::move(reason)});
      sender->reset();
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_tablet_side(std::move(from_tablet), stream), asio::detached);
  asio::co_spawn(
      executor,
      [](std::weak_ptr<Core> owner, std::string key, EventReceiver receiver,
         std::shared_ptr<ScreenStream> events,
         std::shared_ptr<std::optional<StreamSender>> out) -> asio::awaitable<void> {
        co_await screen_event_forwarder(screen_workspace_of(owner), key, std::move(receiver),
                                        events);
        out->reset();
      }(weak, caller.screen.id, core->events->subscribe(), stream, sender),
      asio::detached);
  StreamOpened opened{AppStream{std::move(to_app), std::move(from_app)}};
  co_return opened;
}

} // namespace lanternix::core
