// The request loop of one HTTP/1.1 connection to a blocking stand-in: requests are read one after
// another and handed to the stand-in, which writes its own reply on the socket (a stand-in may
// stream, stall or cut its answer short, so the loop leaves writing to it).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace lanternix::testing {

// A request as a stand-in received it, kept for the tests to read.
struct RecordedRequest {
  std::string method;
  std::string target; // path and query as sent
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
  // The body parsed as JSON; null when it is not JSON.
  boost::json::value json() const;
  // The target without its query.
  std::string path() const;
};

// Answers one request; returns whether the connection may carry another.
using AnswerRequest = std::function<bool(const RecordedRequest& request, bool keep_alive,
                                         boost::asio::ip::tcp::socket& socket)>;

// Serves the connection on `fd` until the client leaves, an answer ends it or `stopping` is set.
// The descriptor stays open: the listener that accepted it closes it.
void serve_http_connection(int fd, const std::atomic<bool>& stopping, std::size_t body_limit,
                           const AnswerRequest& answer);

// Sleeps for `delay`, waking early once `stopping` is set.
void pause_unless_stopping(const std::atomic<bool>& stopping, std::chrono::milliseconds delay);

} // namespace lanternix::testing
