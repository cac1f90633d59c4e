#include "testing/harness/loopback.hpp"

#include "base/process.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace lanternix::testing {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  // Zeroed first, then filled in network byte order; port 0 asks the kernel to choose when
  // binding.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string system_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::expected<base::UniqueFd, std::string> connect_loopback(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(system_text("socket"));
  }
  sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_text("connect to 127.0.0.1:" + std::to_string(port)));
  }
  return fd;
}

} // namespace

// Binds to port 0 and reads the kernel's choice back with getsockname. The descriptor moves into
// the object because the port stays reserved only while that socket is open.
std::expected<RefusingPort, std::string> RefusingPort::open() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(system_text("socket"));
  }
  sockaddr_in address = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_text("bind 127.0.0.1:0"));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(system_text("getsockname"));
  }
  const std::uint16_t port = ntohs(address.sin_port);
  return RefusingPort(std::move(fd), port);
}

bool port_accepts(std::uint16_t port) {
  // Any failure counts as not accepting, including one to create the socket.
  return connect_loopback(port).has_value();
}

std::expected<std::string, std::string> tcp_exchange(std::uint16_t port, std::string_view request,
                                                     std::chrono::milliseconds timeout) {
  auto fd = connect_loopback(port);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Whole seconds and the remainder go in separate fields: 2500 ms becomes 2 s and 500000 us. Zero
  // in both would mean no limit at all.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
    // that would end the test process.
    ssize_t sent = ::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      return std::unexpected(system_text("send"));
    }
    // send may take only part of the data, so the loop goes on with what is left.
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::array<char, 4096> buffer{};
  // A single read, so the answer is whatever has arrived, at most 4096 bytes. Zero bytes means the
  // peer closed, and gives an empty string rather than an error.
  ssize_t got = ::recv(fd->get(), buffer.data(), buffer.size(), 0);
  if (got < 0) {
    return std::unexpected(system_text("recv"));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

} // namespace lanternix::testing
