/*
 * Runs a SOCKS5 proxy on loopback that demands a user name and password and sends each CONNECT it
 * grants to one fixed local port, whatever target was asked for. A connection goes through
 * sign-in, the reading of its target, the connection to the forward port and the reply, and then
 * bytes are copied both ways until one side ends. The targets and the number of refused sign-ins
 * are kept in a state shared by the serving threads, where a test can read them at any time.
 */
#include "testing/peers/mongo/socks_standin.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lanternix::testing {

// The first three fields are set before the listener starts and not changed afterwards, so the
// serving threads read them without the lock.
struct SocksStandIn::State {
  std::uint16_t forward_port = 0;
  std::string user;
  std::string password;

  mutable std::mutex mutex; // everything below
  std::vector<std::string> targets;
  std::size_t refused = 0;
};

namespace {

using Bytes = std::vector<unsigned char>;

// Gives exactly `size` bytes, or none when the peer closes or fails first. A size of zero gives an
// empty vector, which still counts as success.
std::optional<Bytes> take(int fd, std::size_t size) {
  Bytes bytes(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// A partial send counts as failure; the replies sent through here are at most 10 bytes.
bool give(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The CONNECT target as "host:port", or none for a request the proxy does not serve.
std::optional<std::string> read_target(int fd) {
  // Version, command, a reserved byte that is not checked, and the address type; command 1 is
  // CONNECT.
  auto head = take(fd, 4);
  if (!head || (*head)[0] != 5 || (*head)[1] != 1) {
    return std::nullopt;
  }
  std::string host;
  if ((*head)[3] == 1) {
    auto address = take(fd, 4);
    char text[INET_ADDRSTRLEN] = {};
    if (!address || inet_ntop(AF_INET, address->data(), text, sizeof text) == nullptr) {
      return std::nullopt;
    }
    host = text;
  } else if ((*head)[3] == 4) {
    auto address = take(fd, 16);
    char text[INET6_ADDRSTRLEN] = {};
    if (!address || inet_ntop(AF_INET6, address->data(), text, sizeof text) == nullptr) {
      return std::nullopt;
    }
    host = text;
  } else if ((*head)[3] == 3) {
    // A host name comes with a one-byte length and is kept as sent, without being resolved, so a
    // test can see that the client left resolution to the proxy.
    auto length = take(fd, 1);
    auto name = length ? take(fd, (*length)[0]) : std::nullopt;
    if (!name) {
      return std::nullopt;
    }
    host.assign(name->begin(), name->end());
  } else {
    return std::nullopt;
  }
  auto port = take(fd, 2);
  if (!port) {
    return std::nullopt;
  }
  // The port arrives high byte first: 105 and 137 give 26880 + 137 = 27017.
  return host + ":" + std::to_string(((*port)[0] << 8) | (*port)[1]);
}

// Method choice and sign-in; false ends the connection.
bool sign_in(SocksStandIn::State& state, int fd) {
  auto greeting = take(fd, 2);
  auto methods = greeting && (*greeting)[0] == 5 ? take(fd, (*greeting)[1]) : std::nullopt;
  // Method 2 is user name and password. A client that does not offer it is told 0xFF, no
  // acceptable method, and is not counted in `refused`.
  if (!methods || std::find(methods->begin(), methods->end(), 2) == methods->end()) {
    give(fd, {5, 0xFF});
    return false;
  }
  // Each step reads only if the one before it succeeded, so a set `password` implies that `user`
  // is set too.
  auto version = give(fd, {5, 2}) ? take(fd, 2) : std::nullopt;
  auto user = version ? take(fd, (*version)[1]) : std::nullopt;
  auto password_length = user ? take(fd, 1) : std::nullopt;
  auto password = password_length ? take(fd, (*password_length)[0]) : std::nullopt;
  if (!password) {
    return false;
  }
  const bool accepted = std::string(user->begin(), user->end()) == state.user &&
                        std::string(password->begin(), password->end()) == state.password;
  if (!accepted) {
    // Counted before the reply goes out, so a client that has seen the rejection finds the count
    // already raised.
    std::lock_guard lock(state.mutex);
    ++state.refused;
  }
  return give(fd, {1, static_cast<unsigned char>(accepted ? 0 : 1)}) && accepted;
}

// Copies in both directions through one buffer, with 1 - i as the opposite side. The end of either
// side, or a send that is not complete, ends both directions.
void pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[8192];
  while (::poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors must lead to recv as well, which then reports the end; skipping them
      // would make poll return at once, over and over.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  }
}

void serve(SocksStandIn::State& state, ThreadListener& listener, int fd) {
  if (sign_in(state, fd)) {
    auto target = read_target(fd);
    const int upstream = target ? connect_loopback(state.forward_port) : -1;
    // SOCKS reply codes: 7 for a target that could not be read or is not served, 5 for a failed
    // connection to the forward port, 0 for success.
    const unsigned char code = !target ? 7 : (upstream < 0 ? 5 : 0);
    if (target && upstream >= 0) {
      // The target is recorded before the success reply, so a connected client already finds it in
      // the list. The lock ends with this block; held through pump, it would block the other
      // connections and the accessors.
      std::lock_guard lock(state.mutex);
      state.targets.push_back(*target);
      listener.track(upstream);
    }
    if (give(fd, {5, code, 0, 1, 0, 0, 0, 0, 0, 0}) && code == 0) {
      pump(fd, upstream);
    }
    if (upstream >= 0) {
      // Untracked before the close, because the descriptor number can be reused by another thread
      // as soon as it is closed.
      listener.untrack(upstream);
      ::close(upstream);
    }
  }
}

} // namespace

SocksStandIn::SocksStandIn(std::uint16_t forward_port, std::string user, std::string password)
    : state_(std::make_shared<State>()) {
  state_->forward_port = forward_port;
  state_->user = std::move(user);
  state_->password = std::move(password);
  listener_ = std::make_unique<ThreadListener>(
      [state = state_.get()](ThreadListener& listener, int fd) { serve(*state, listener, fd); });
}

SocksStandIn::~SocksStandIn() = default;

std::uint16_t SocksStandIn::port() const {
  return listener_->port();
}

std::vector<std::string> SocksStandIn::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::size_t SocksStandIn::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

} // namespace lanternix::testing
