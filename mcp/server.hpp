// The Streamable HTTP face of the MCP server: one listener on 127.0.0.1, the MCP paths (/mcp,
// /mcp/personal, /mcp/t/{team}) with POST, DELETE and a 405 GET, the protected-resource metadata
// paths and a 404 for everything else.
//
// A slow or idle client cannot hold the server: a request's headers must arrive within the
// header limit once it has begun (a new connection's first byte within that limit too), its body
// within the read limit (else the body's 400), and the body limit is checked on the declared
// length before the body is read. When the connection cap is reached, a new connection closes an
// idle kept-alive one, else the oldest one still sending its headers; it is refused only when
// every connection is busy with a request. Running calls are capped, a batch's members counting
// one each.
#pragma once

#include "mcp/host.hpp"
#include "mcp/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace lanternix::mcp {

struct ServerConfig {
  std::chrono::milliseconds sse_wait{20000};
  std::chrono::milliseconds keepalive{15000};
  std::string version; // the program's version text, told by initialize
  std::size_t body_limit = 16 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{10000}; // a request's headers, from their first byte
  std::chrono::milliseconds read_timeout{30000};   // a request's body, and writing an answer
  std::chrono::milliseconds idle_timeout{120000};  // a kept-alive connection between requests
  std::size_t max_connections = 512;
  std::size_t max_calls = 256; // calls running at once: single requests and a batch's members
};

enum class StartFailure : std::uint8_t { port_in_use, cannot_listen };

struct StartError {
  StartFailure kind = StartFailure::cannot_listen;
  std::uint16_t port = 0; // the requested port
  std::string message;    // the system's description (cannot_listen)
};

// "port {} is already in use" or "cannot listen on 127.0.0.1:{}: {}".
std::string start_error_text(const StartError& error);

class McpServerHandle {
public:
  struct Shared;
  explicit McpServerHandle(std::shared_ptr<Shared> shared);
  McpServerHandle(const McpServerHandle&) = delete;
  McpServerHandle& operator=(const McpServerHandle&) = delete;
  // Releasing a handle sends the stop signal; nobody waits for the server.
  ~McpServerHandle();

  std::uint16_t port() const;
  const std::shared_ptr<McpHttpState>& state() const;

  // Stops accepting and closes the listener; accepted connections finish the request they serve
  // and close. Idempotent.
  void stop();
  // `stop`, then waits until every connection has closed, at most `limit`.
  boost::asio::awaitable<void> stop_and_wait(std::chrono::milliseconds limit);

private:
  std::shared_ptr<Shared> shared_;
};

// Binds 127.0.0.1:port (0 lets the system choose) and serves until stopped.
std::expected<std::unique_ptr<McpServerHandle>, StartError>
start_server(const boost::asio::any_io_executor& executor, std::shared_ptr<McpHost> host,
             std::uint16_t port, ServerConfig config);

} // namespace lanternix::mcp
