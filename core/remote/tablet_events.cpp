#include "core/remote/tablet_events.hpp"

#include "core/background.hpp"
#include "core/core.hpp"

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
  if (path.substr(0, std::min(path.find('?'), path.size())) != "/events") {
    StreamOpened refused = std::unexpected(StreamRefusal{4404, "No such stream."});
    co_return refused;
  }
  auto core = weak.lock();
  auto host = caller.host.lock();
  if (!core || !host || host->closing.get().value) {
    StreamOpened refused = std::unexpected(StreamRefusal{4503, "Lanternix is shutting down."});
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
  // Both sides end once the host's stream session does, which the host's shut-down waits for.
  spawn_host_task(*host, watch_tablet_side(std::move(from_tablet), stream));
  spawn_host_task(*host,
                  [](std::weak_ptr<Core> owner, std::string key, EventReceiver receiver,
                     std::shared_ptr<ScreenStream> events,
                     std::shared_ptr<std::optional<StreamSender>> out) -> asio::awaitable<void> {
                    co_await screen_event_forwarder(screen_workspace_of(owner), key,
                                                    std::move(receiver), events);
                    out->reset();
                  }(weak, caller.screen.id, core->events->subscribe(), stream, sender));
  StreamOpened opened{AppStream{std::move(to_app), std::move(from_app)}};
  co_return opened;
}

} // namespace lanternix::core
