// What the tunnel tests share: one runtime for the whole binary, the target of a test sshd, and
// small loopback peers to forward to (an echo server, a server that answers with fixed bytes),
// plus a blocking client with a time limit for the test's own side of a connection.
#pragma once

#include "testing/harness/loopback.hpp"
#include "testing/harness/ssh_server.hpp"
#include "tunnel/ssh_target.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::tunnel::testing {

boost::asio::io_context& runtime();

// Runs `task` on the runtime and waits for its value.
template <typename T> T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime(), std::move(task), boost::asio::use_future).get();
}

// A target that signs in to `server` as its test account with its password, trusting the
// server's real host key.
SshTarget password_target(const lanternix::testing::SshServer& server);
// The same with the server's client key.
SshTarget key_target(const lanternix::testing::SshServer& server);

// Accepts on 127.0.0.1 and, for each connection, either echoes everything until the client's
// end of file (then closes), or sends `reply` and closes. Stops with the object.
class LoopbackPeer {
public:
  static LoopbackPeer echo();
  static LoopbackPeer answering(std::string reply);
  LoopbackPeer(LoopbackPeer&&) noexcept;
  ~LoopbackPeer();

  std::uint16_t port() const;

  struct State; // the listener and the answer, shared with its tasks

private:
  explicit LoopbackPeer(std::optional<std::string> reply);
  std::shared_ptr<State> state_;
};

// A blocking TCP client on 127.0.0.1 whose reads give up after `limit`.
class Client {
public:
  static std::optional<Client> connect(std::uint16_t port,
                                       std::chrono::seconds limit = std::chrono::seconds(20));
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  bool send(std::string_view bytes);
  void shutdown_send();
  // Exactly `count` bytes, or what came before the end or the time limit.
  std::string receive(std::size_t count);
  // Everything until the peer's end of file (or the time limit).
  std::string receive_all();
  // True when the peer closed without sending anything more.
  bool closed_by_peer();

private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A port on 127.0.0.1 that refuses connections while the object lives.
lanternix::testing::RefusingPort refusing_port();

} // namespace lanternix::tunnel::testing
