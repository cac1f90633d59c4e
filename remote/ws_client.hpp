// The relay WebSocket, client side (RFC 6455): opened with the handshake headers and offered
// subprotocols the link supplies, then carried by two tasks that own the socket: a writer that
// turns queued messages into frames and a reader that turns frames into queued messages. The
// transport gives the messages no meaning: the relay's JSON control messages travel as text,
// sealed channel frames as binary.
//
// Settings fixed for every connection: messages and frames from the relay are capped at 16 MiB
// (a larger one ends the reader like any read error); sent frames are masked and each message
// goes out whole as one frame; the layer sends no pings of its own (the link sends JSON pings)
// and answers the relay's pings; no proxy. A connect attempt (name lookup, TCP, TLS and the
// upgrade) has a time limit. wss is verified against the built-in public roots only
// (relay_roots.hpp). Plain ws crosses no network only to this computer, so it is refused unless
// the host is loopback and the caller says this is a development run. Handshake headers carry
// the host secret and the ticket: nothing here logs them or puts them into an error text.
#pragma once

#include "remote/b64url.hpp"
#include "remote/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanternix::remote {

// ---- messages ----

struct WsText {
  std::string text; // UTF-8
};
struct WsBinary {
  Bytes bytes;
};
// Outgoing: send a close frame (none: without a body, the reason dropped), then stop writing.
// Incoming: the relay sent a close frame; nothing follows.
struct WsClose {
  std::optional<std::uint16_t> code;
  std::string reason;
};
using WsMessage = std::variant<WsText, WsBinary, WsClose>;

using WsSender = QueueSender<WsMessage>;
using WsReceiver = QueueReceiver<WsMessage>;

// The longest prefix of whole characters whose UTF-8 length is at most 120 bytes.
std::string close_reason_trim(std::string_view reason);

// ---- connecting ----

inline constexpr std::size_t relay_message_limit = 16u << 20;

struct WsOptions {
  // Added to the upgrade request in order; each replaces an earlier header of the same name,
  // the generated ones included.
  std::vector<std::pair<std::string, std::string>> headers;
  // Offered in `Sec-WebSocket-Protocol`, joined by ", "; the answer must name exactly one.
  std::vector<std::string> subprotocols;
  std::chrono::milliseconds connect_limit{20000};
  // A development run may use plain ws to this computer; everything else must be wss.
  bool allow_plain_loopback = false;
};

// The two tasks of one open socket.
class WsTasks {
public:
  virtual ~WsTasks() = default;
  // Closes the socket at once; both tasks end at their next step.
  virtual void abort() = 0;
  // Suspends until both tasks have ended and the socket is closed.
  virtual boost::asio::awaitable<void> finished() = 0;
};

struct WsConnection {
  WsSender outgoing;   // dropping every sender makes the writer close the socket
  WsReceiver incoming; // ends after a `WsClose`, or when the socket is gone
  std::shared_ptr<WsTasks> tasks;
};

// Completes once the upgrade succeeded or failed; on failure no task is left and the text is
// "invalid HTTP header name", "failed to parse header value", "Unexpected server response: {}"
// with the status code, or the failure's own description.
boost::asio::awaitable<std::expected<WsConnection, std::string>> ws_connect(std::string url,
                                                                            WsOptions options);

} // namespace lanternix::remote
