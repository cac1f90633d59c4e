/*
 * Runs the blocking request loop of one accepted connection and hands each parsed request, copied
 * into a plain record, to a callback that writes the reply itself. The callback's result decides
 * whether another request is read. The stop flag is checked between requests and during pauses, so
 * a read already waiting ends only when data arrives or the socket is closed or shut down.
 */
#include "testing/peers/http_connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <thread>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  return ec ? boost::json::value(nullptr) : value;
}

std::string RecordedRequest::path() const {
  return target.substr(0, target.find('?'));
}

namespace {

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// Header names are lower-cased for lookup, and a repeated header keeps its last value.
RecordedRequest recorded(const http::request<http::string_body>& message) {
  RecordedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers[lower_case(field.name_string())] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

} // namespace

void serve_http_connection(int fd, const std::atomic<bool>& stopping, std::size_t body_limit,
                           const AnswerRequest& answer) {
  asio::io_context io;
  Tcp::socket socket(io);
  boost::system::error_code error;
  socket.assign(Tcp::v4(), fd, error);
  // Kept across requests because a read may already hold the start of the next one.
  boost::beast::flat_buffer buffer;
  while (!error && !stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    http::read(socket, buffer, parser, error);
    if (error) {
      break;
    }
    const auto& message = parser.get();
    if (!answer(recorded(message), message.keep_alive(), socket)) {
      break;
    }
  }
  if (socket.is_open()) {
    // Detaches the descriptor so that the socket's destructor does not close it; that is left to
    // the listener.
    socket.release(error);
  }
}

// Sleeps in slices of 5 ms, so the flag is noticed soon after it is set.
void pause_unless_stopping(const std::atomic<bool>& stopping, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace lanternix::testing
