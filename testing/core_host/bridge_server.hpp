// The development bridge: a core served over plain HTTP on the loopback interface, so that the
// front end can run in an ordinary browser against a real core.
//
// Two addresses, both under a random secret that is the first path segment: POST
// "/{secret}/rpc" with {method, params} answers {result} or {error}; GET "/{secret}/events" is a
// stream of server-sent events whose data is {name, payload}. Every other path answers 404.
// Cross-origin requests are allowed from loopback pages only.
#pragma once

#include "base/async/broadcast.hpp"
#include "core/dispatch.hpp"
#include "core/events.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::testing {

// One event as the bridge streams it.
struct BridgeEvent {
  std::string name;
  boost::json::value payload;
};

// The core's desktop listener in the bridge: each event goes to every open event stream.
class BridgeSink : public core::EventSink {
public:
  BridgeSink();
  void emit(std::string_view name, boost::json::value payload) override;
  base::BroadcastReceiver<BridgeEvent> subscribe() const { return sender_.subscribe(); }

private:
  base::BroadcastSender<BridgeEvent> sender_;
};

// "http://127.0.0.1", "http://localhost" or "http://[::1]" (also https), with an optional port.
bool is_loopback_origin(std::string_view origin);

// 32 random bytes as lower-case hexadecimal.
std::string new_bridge_secret();

class BridgeServer {
public:
  // Listens on 127.0.0.1 at the port (0 picks a free one); the error is the system's text.
  static std::expected<std::unique_ptr<BridgeServer>, std::string>
  start(const boost::asio::any_io_executor& executor, std::shared_ptr<core::Core> core,
        std::shared_ptr<const core::MethodTable> table, std::shared_ptr<BridgeSink> sink,
        std::string secret, std::uint16_t port);

  ~BridgeServer(); // closes the listener
  // Stops accepting and ends the open event streams; requests already being served run on.
  // Idempotent.
  void close();
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/{secret}"
  std::string address() const;

private:
  struct Shared;
  BridgeServer(std::shared_ptr<Shared> shared, std::uint16_t port);

  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

} // namespace lanternix::testing
