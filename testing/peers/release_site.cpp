// The download-site stand-in: one request per connection, read with Beast, answered with bytes
// written by hand so that a broken answer can be exactly as broken as asked.
#include "testing/peers/release_site.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

// Shared by the connection handlers and the test's calls. The mutex guards files and requests;
// stopping is atomic because a stalled answer polls it without the lock. The TLS context is set
// before the listener exists and is not replaced later.
struct ReleaseSite::State {
  std::mutex mutex;
  std::map<std::string, SiteFile> files;
  std::vector<std::string> requests;
  std::atomic<bool> stopping{false};
  std::shared_ptr<asio::ssl::context> tls;
};

namespace {

// Keeps the connection open without sending until the site is torn down, noticing that within
// about 20 ms.
void hold_silent(const std::atomic<bool>& stopping) {
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

template <typename Stream>
void send(Stream& stream, std::string_view bytes, boost::system::error_code& error) {
  asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
}

// Copies the file while holding the lock and sends it afterwards, so a slow or stalled client does
// not block put, requests or other connections.
template <typename Stream>
void answer(ReleaseSite::State& state, Stream& stream, const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  SiteFile file;
  {
    std::lock_guard lock(state.mutex);
    state.requests.push_back(path);
    const auto found = state.files.find(path);
    if (found == state.files.end()) {
      file.status = 404;
      file.body = "not found";
      file.content_type = "text/plain";
    } else {
      file = found->second;
    }
  }
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", file.status,
                  file.status < 300 ? "OK" : "Error", file.content_type);
  // Content-Length announces the whole body even if it will be cut. With a body of 10000 bytes and
  // cut_at 5000, the client is promised 10000 and gets pieces of 4096 and 904.
  head += file.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                       : fmt::format("Content-Length: {}\r\n", file.body.size());
  if (file.location) {
    head += fmt::format("Location: {}\r\n", *file.location);
  }
  head += "\r\n";
  boost::system::error_code error;
  send(stream, head, error);
  std::size_t limit = file.body.size();
  if (file.cut_at) {
    // Taking the minimum keeps the limit within the body. If both cut_at and stall_at are set, the
    // smaller one decides how much is sent.
    limit = std::min(limit, *file.cut_at);
  }
  if (file.stall_at) {
    limit = std::min(limit, *file.stall_at);
  }
  std::size_t sent = 0;
  while (!error && sent < limit) {
    const std::size_t piece = std::min<std::size_t>(limit - sent, 4096);
    const std::string_view bytes(file.body.data() + sent, piece);
    if (file.chunked) {
      // The chunk size goes out in hexadecimal: a piece of 4096 bytes is announced as "1000", one
      // of 904 as "388".
      send(stream, fmt::format("{:x}\r\n", piece), error);
      send(stream, bytes, error);
      send(stream, "\r\n", error);
    } else {
      send(stream, bytes, error);
    }
    sent += piece;
  }
  if (error) {
    return;
  }
  // Checked even when the whole body went out, so a stall_at beyond the end still leaves the
  // connection hanging.
  if (file.stall_at) {
    hold_silent(state.stopping);
    return;
  }
  // The closing zero chunk is left out for a cut file, since without it the client can tell that
  // the body is incomplete.
  if (file.chunked && !file.cut_at) {
    send(stream, "0\r\n\r\n", error);
  }
}

void serve(ReleaseSite::State& state, int fd) {
  asio::io_context io;
  Tcp::socket socket(io);
  boost::system::error_code error;
  socket.assign(Tcp::v4(), fd, error);
  if (!error) {
    // The stream refers to the socket instead of owning it, so the descriptor can still be
    // released below.
    asio::ssl::stream<Tcp::socket&> stream(socket, *state.tls);
    stream.handshake(asio::ssl::stream_base::server, error);
    if (!error) {
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, error);
      if (!error) {
        answer(state, stream, std::string(request.target()));
        stream.shutdown(error);
      }
    }
  }
  // The listener closes the descriptor once this returns.
  if (socket.is_open()) {
    socket.release(error);
  }
}

} // namespace

ReleaseSite::ReleaseSite(std::string cert_pem, std::string key_pem)
    : state_(std::make_shared<State>()) {
  // The context must be complete before the listener starts, because serve dereferences it for
  // each connection.
  state_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  state_->tls->use_certificate_chain(asio::buffer(cert_pem));
  state_->tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  listener_ = std::make_unique<ThreadListener>(
      [state = state_.get()](ThreadListener&, int fd) { serve(*state, fd); });
}

ReleaseSite::~ReleaseSite() {
  // Set before the members are destroyed, so that a handler in hold_silent can return while the
  // listener is being taken down.
  state_->stopping = true;
}

std::uint16_t ReleaseSite::port() const {
  return listener_->port();
}

std::string ReleaseSite::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port(), path);
}

void ReleaseSite::put(const std::string& path, SiteFile file) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier file at the same path. The key must carry no query, since answer strips it
  // before the lookup.
  state_->files[path] = std::move(file);
}

std::vector<std::string> ReleaseSite::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

} // namespace lanternix::testing
