// What the core host's tests share: plain HTTP calls to the bridge on loopback and the host's
// first line.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>

namespace lanternix::testing::host {

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string allow_origin;
};

inline Reply http_call(std::uint16_t port, boost::beast::http::verb verb, const std::string& target,
                       const std::string& body = {}, const std::string& origin = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!origin.empty()) {
    request.set(http::field::origin, origin);
  }
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
  }
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body(),
          std::string(response[http::field::access_control_allow_origin])};
}

inline std::string rpc_body(const std::string& method, const std::string& params = "{}") {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

// Reads the child's standard output up to the first line end.
inline std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

// The port and secret of the host's first line, "bridge http://127.0.0.1:{port}/{secret}"; none
// for any other line.
struct BridgeAddress {
  std::uint16_t port = 0;
  std::string secret;
};
inline std::optional<BridgeAddress> bridge_address(const std::string& line) {
  const std::string prefix = "bridge http://127.0.0.1:";
  const auto slash = line.find('/', prefix.size());
  if (!line.starts_with(prefix) || slash == std::string::npos) {
    return std::nullopt;
  }
  return BridgeAddress{static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash))),
                       line.substr(slash + 1)};
}

} // namespace lanternix::testing::host
