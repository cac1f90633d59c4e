#include "tunnel/tests/tunnel_support.hpp"

#include "base/files.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lanternix::tunnel::testing {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

boost::asio::io_context& runtime() {
  // Lives as long as the process: sessions and listeners belong to the runtime they were
  // opened on and may still be ending when a test returns. Its work guard is never destroyed
  // either: destroyed at exit, it would let the threads end after OpenSSL's own clean-up, which
  // then leaves their per-thread state behind.
  struct Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };
  static auto* kept = [] {
    auto* runtime = new Runtime;
    for (int i = 0; i < 2; ++i) {
      std::thread([runtime] { runtime->context.run(); }).detach();
    }
    return runtime;
  }();
  return kept->context;
}

SshTarget password_target(const lanternix::testing::SshServer& server) {
  return {.host = "127.0.0.1",
          .user = server.user(),
          .auth = PasswordAuth{server.password()},
          .host_key = server.host_key_fingerprint(),
          .port = server.port()};
}

SshTarget key_target(const lanternix::testing::SshServer& server) {
  auto key = base::read_file(server.client_key());
  SshTarget target = password_target(server);
  target.auth = KeyAuth{.private_key = key.value_or(""), .passphrase = std::nullopt};
  return target;
}

struct LoopbackPeer::State {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(runtime())};
  Tcp::acceptor acceptor{strand, Tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<std::string> reply;
};

namespace {

asio::awaitable<void> serve(Tcp::socket socket, std::optional<std::string> reply) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  if (reply) {
    co_await asio::async_write(socket, asio::buffer(*reply), token);
    co_return;
  }
  std::array<char, 16384> buffer{};
  while (true) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer), token);
    if (error) {
      boost::system::error_code ignored;
      socket.shutdown(Tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [write_error, wrote] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), got), token);
    if (write_error) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<LoopbackPeer::State> state) {
  while (true) {
    auto [error, socket] = co_await state->acceptor.async_accept(
        asio::make_strand(runtime()), asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
    asio::co_spawn(socket.get_executor(), serve(std::move(socket), state->reply), asio::detached);
  }
}

} // namespace

LoopbackPeer::LoopbackPeer(std::optional<std::string> reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

LoopbackPeer LoopbackPeer::echo() {
  return LoopbackPeer(std::nullopt);
}

LoopbackPeer LoopbackPeer::answering(std::string reply) {
  return LoopbackPeer(std::move(reply));
}

LoopbackPeer::LoopbackPeer(LoopbackPeer&&) noexcept = default;

LoopbackPeer::~LoopbackPeer() {
  if (!state_) {
    return;
  }
  std::promise<void> closed;
  asio::post(state_->strand, [&] {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

std::uint16_t LoopbackPeer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::optional<Client> Client::connect(std::uint16_t port, std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return Client(fd);
}

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Client::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

std::string Client::receive(std::size_t count) {
  std::string out;
  std::array<char, 16384> buffer{};
  while (out.size() < count) {
    ssize_t got = ::recv(fd_, buffer.data(), std::min(buffer.size(), count - out.size()), 0);
    if (got <= 0) {
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

std::string Client::receive_all() {
  std::string out;
  std::array<char, 16384> buffer{};
  while (true) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      return out;
    }
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

bool Client::closed_by_peer() {
  char byte = 0;
  return ::recv(fd_, &byte, 1, 0) == 0;
}

lanternix::testing::RefusingPort refusing_port() {
  return lanternix::testing::RefusingPort::open().value();
}

} // namespace lanternix::tunnel::testing
