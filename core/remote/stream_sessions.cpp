#include "core/remote/stream_sessions.hpp"

#include "core/remote/channel_frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Removes the entry when it is still this session's; answers whether it was.
bool take_own_entry(Channel& channel, std::uint32_t sid, std::uint64_t serial) {
  std::lock_guard lock(channel.stream_mutex);
  auto found = channel.streams.find(sid);
  if (found == channel.streams.end() || found->second.serial != serial) {
    return false;
  }
  channel.streams.erase(found);
  return true;
}

bool entry_is_own(Channel& channel, std::uint32_t sid, std::uint64_t serial) {
  std::lock_guard lock(channel.stream_mutex);
  auto found = channel.streams.find(sid);
  return found != channel.streams.end() && found->second.serial == serial;
}

void close_to_tablet(RemoteHost& host, Channel& channel, std::uint32_t sid, std::uint64_t serial,
                     std::uint16_t code, std::string_view reason) {
  if (take_own_entry(channel, sid, serial)) {
    send_on_channel(host, channel,
                    json::object{{"t", "close"},
                                 {"sid", sid},
                                 {"code", code},
                                 {"reason", remote::close_reason_trim(reason)}});
  }
}

// The app's side: each item to the tablet until the app closes or its queue ends.
asio::awaitable<void> app_to_tablet(RemoteHost& host, Channel& channel, std::uint32_t sid,
                                    std::uint64_t serial, StreamReceiver& from_app) {
  while (auto item = co_await from_app.next()) {
    if (auto* text = std::get_if<StreamText>(&*item)) {
      send_on_channel(host, channel, json::object{{"t", "text"}, {"sid", sid}, {"d", text->text}});
    } else if (auto* binary = std::get_if<StreamBinary>(&*item)) {
      send_stream_data(host, channel, sid, binary->bytes);
    } else {
      const auto& close = std::get<StreamClose>(*item);
      close_to_tablet(host, channel, sid, serial, close.code, close.reason);
      co_return;
    }
  }
  close_to_tablet(host, channel, sid, serial, 1000, "");
}

// The tablet's side: each item to the app until the tablet closes or the entry is dropped; the
// app's sending end goes with it, so the app sees its queue end.
asio::awaitable<void> tablet_to_app(StreamReceiver& incoming, StreamSender to_app) {
  while (auto item = co_await incoming.next()) {
    const bool closing = std::holds_alternative<StreamClose>(*item);
    (void)to_app.send(std::move(*item));
    if (closing) {
      co_return;
    }
  }
  (void)to_app.send(StreamClose{1001, ""});
}

// The app's stream; no co_await sits inside a conditional expression, which g++ 12 mistranslates.
asio::awaitable<StreamOpened> open_app_stream(RemoteHost& host, TabletCaller caller,
                                              std::string path) {
  if (!host.config.open_stream) {
    co_return std::unexpected(StreamRefusal{4404, "No such stream."});
  }
  co_return co_await host.config.open_stream(std::move(caller), std::move(path));
}

} // namespace

asio::awaitable<void> run_stream_session(std::shared_ptr<RemoteHost> host,
                                         std::shared_ptr<Channel> channel, std::uint32_t sid,
                                         std::uint64_t serial, Screen screen, std::string path,
                                         StreamReceiver incoming) {
  if (!host) {
    co_return;
  }
  // A named value: g++ 12 destroys a temporary aggregate handed to a coroutine twice.
  TabletCaller caller{std::move(screen), host, channel};
  StreamOpened opened = co_await open_app_stream(*host, std::move(caller), std::move(path));
  if (!opened) {
    close_to_tablet(*host, *channel, sid, serial, opened.error().code, opened.error().reason);
    co_return;
  }
  if (!entry_is_own(*channel, sid, serial)) {
    (void)opened->to_app.send(StreamClose{1000, ""});
    co_return;
  }
  send_on_channel(*host, *channel, json::object{{"t", "opened"}, {"sid", sid}});
  using namespace asio::experimental::awaitable_operators;
  // The host's stop closes its channels' streams; one opened as it did ends with the host.
  auto both = app_to_tablet(*host, *channel, sid, serial, opened->from_app) &&
              tablet_to_app(incoming, std::move(opened->to_app));
  auto closed = host->closing.wait_until([](bool ending) { return ending; });
  (void)co_await (std::move(both) || std::move(closed));
}

} // namespace lanternix::core
