/*
 * Sends each JSON message as an HTTP/1.1 POST over the one loopback connection the constructor
 * opens, blocking until the whole response has been read.
 */
#include "bench/http_post_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace lanternix::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;

HttpPostClient::HttpPostClient(std::uint16_t port, std::string path, std::string token)
    : stream_(io_), path_(std::move(path)), token_(std::move(token)) {
  stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

HttpPostClient::Response HttpPostClient::post(const std::string& body, const std::string& session) {
  http::request<http::string_body> request{http::verb::post, path_, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json, text/event-stream");
  if (!token_.empty()) {
    request.set(http::field::authorization, "Bearer " + token_);
  }
  if (!session.empty()) {
    request.set("mcp-session-id", session);
  }
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(stream_, request);
  // Answers of any size: a query's answer through the bridge runs to tens of megabytes.
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // The buffer is a member because a read may take in bytes past the end of this response; they
  // must still be there for the next call on the same connection.
  http::read(stream_, buffer_, parser);
  return parser.release();
}

} // namespace lanternix::bench
