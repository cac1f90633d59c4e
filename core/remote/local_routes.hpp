// One request a paired screen sent on its channel, from its start to its "res": the host's own
// routes under "/_remote" (the host's identity, the paired screens, the calling screen's own
// record, removing a screen, the connection log) are answered here; every other path goes to the
// app's request operation (the tablet gateway). Both kinds of answer leave through `send_answer`.
//
// The host's routes answer fixed English texts; a route never fails the channel, only answers an
// error. A screen that removes itself is removed once its answer has been queued, so {"ok": true}
// reaches it ahead of the notice and the close.
#pragma once

#include "core/remote/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string_view>

namespace lanternix::core {

inline constexpr std::string_view screen_removed_text = "This screen was removed on the computer.";
inline constexpr std::string_view no_stream_text = "No such stream.";

struct ChannelRequest {
  boost::json::value id; // echoed back as it came
  std::string method;
  std::string path;
  HeaderList headers;
  std::optional<remote::Bytes> body;
  bool rb64 = false; // the tablet takes a binary answer body as base64
};

// {"error": code, "message": text} as JSON with that status.
TabletAnswer error_answer(std::uint16_t status, std::string_view code, std::string_view message);

// The "res" message: a UTF-8 body as text, any other as base64 when "rb64" is set, else as text
// with replacement characters.
void send_answer(RemoteHost& host, Channel& channel, const ChannelRequest& request,
                 TabletAnswer answer);

// `message` keeps the request's bytes in its tablet's budget until the handling ends.
boost::asio::awaitable<void> handle_channel_request(std::shared_ptr<RemoteHost> host, Screen screen,
                                                    std::shared_ptr<Channel> channel,
                                                    ChannelRequest request, InflightHold message);

} // namespace lanternix::core
