// A small blocking HTTP/1.1 client for the server's tests: one request, the whole answer.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lanternix::mcp::test {

struct Answer {
  unsigned status = 0;
  std::string body;
  std::size_t chunks = 0; // of a chunked body, the chunks that held bytes
  bool complete = false;  // the body came to its end
  boost::beast::http::fields headers;
  std::string header(std::string_view name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string("<none>") : std::string(found->value());
  }
};

struct Sent {
  std::string method = "POST";
  std::string path = "/mcp";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool host = true; // send "Host: 127.0.0.1:{port}" unless a header of the test names it
};

// An Answer left at its defaults (status 0, complete false) means no whole header arrived. A
// refused connection throws instead, since connect is called without an error code.
inline Answer send(std::uint16_t port, const Sent& sent) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request{http::string_to_verb(sent.method), sent.path, 11};
  bool named_host = false;
  for (const auto& [name, value] : sent.headers) {
    named_host = named_host || name == "Host";
    request.insert(name, value);
  }
  // The test's own Host wins only when spelled exactly "Host", because the comparison is
  // case-sensitive.
  if (sent.host && !named_host) {
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  }
  request.body() = sent.body;
  // An empty POST still declares Content-Length 0, while a GET without a body carries no length
  // header.
  if (sent.method == "POST" || !sent.body.empty()) {
    request.prepare_payload();
  }
  Answer answer;
  boost::beast::error_code error;
  // A write error does not end the exchange: the server may answer and close before taking the
  // whole body, so the read below still looks for that answer and overwrites the error.
  http::write(stream, request, error);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  std::size_t chunks = 0;
  // The closing chunk of a chunked body has size 0 and is not counted.
  auto count_chunk = [&chunks](std::uint64_t size, std::string_view, boost::beast::error_code&) {
    chunks += size > 0 ? 1 : 0;
  };
  // The parser keeps a reference to the callback, so count_chunk must be a named object that
  // outlives the read.
  parser.on_chunk_header(count_chunk);
  http::read(stream, buffer, parser, error);
  if (error && !parser.is_header_done()) {
    return answer;
  }
  answer.chunks = chunks;
  // This must be asked before release() moves the message out of the parser.
  answer.complete = parser.is_done();
  auto response = parser.release();
  answer.status = response.result_int();
  answer.body = response.body();
  for (const auto& field : response) {
    answer.headers.insert(field.name_string(), field.value());
  }
  return answer;
}

} // namespace lanternix::mcp::test
