// One HTTP client of the benchmarks: a kept-alive connection to a server on loopback, posting one
// JSON message a request, as lanx and the agents' clients post to an MCP server (with a bearer
// token and a session) and as the page posts to the core's bridge (with neither). Blocking, on an
// io_context of its own, so that each client can be driven from a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>

namespace lanternix::bench {

class HttpPostClient {
public:
  // Connects to 127.0.0.1:`port`; requests go to `path`, with `token` as the bearer token unless
  // it is empty.
  HttpPostClient(std::uint16_t port, std::string path, std::string token = {});

  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // Posts `body`, in the MCP session `session` unless it is empty, and reads the whole response.
  Response post(const std::string& body, const std::string& session = {});

private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string path_;
  std::string token_;
};

} // namespace lanternix::bench
