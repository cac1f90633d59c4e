#include "testing/harness/port_lease.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

namespace lanternix::testing {

namespace {

// The address whose port a lease holds: loopback, but not the 127.0.0.1 the servers listen on.
constexpr std::uint32_t lease_host = (127u << 24) | 2u;

bool binds(int fd, std::uint32_t host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Whether a server could listen on 127.0.0.1:port now, with the address reuse servers ask for
// (a port left in TIME_WAIT by an earlier test is fine).
bool free_on_loopback(std::uint16_t port) {
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  return probe && ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
         binds(probe.get(), INADDR_LOOPBACK, port);
}

std::expected<void, std::string> outside_ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  unsigned high = 0;
  if (!(in >> low >> high)) {
    return {}; // no such setting here: nothing to keep clear of
  }
  const unsigned last = first_test_port + test_port_count - 1u;
  if (last < low || first_test_port > high) {
    return {};
  }
  return std::unexpected("the test ports " + std::to_string(first_test_port) + "-" +
                         std::to_string(last) + " overlap the ephemeral ports " +
                         std::to_string(low) + "-" + std::to_string(high) +
                         " (/proc/sys/net/ipv4/ip_local_port_range)");
}

} // namespace

std::expected<PortLease, std::string> PortLease::take() {
  if (auto clear = outside_ephemeral_range(); !clear) {
    return std::unexpected(clear.error());
  }
  // A random starting point keeps parallel test processes from all trying the same ports first.
  std::random_device random;
  const unsigned start = std::uniform_int_distribution<unsigned>(0, test_port_count - 1)(random);
  for (unsigned step = 0; step < test_port_count; ++step) {
    const auto port =
        static_cast<std::uint16_t>(first_test_port + (start + step) % test_port_count);
    // Without address reuse, so no other holder can bind the marker while this one lives.
    base::UniqueFd marker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!marker) {
      return std::unexpected(std::string("socket: ") + std::strerror(errno));
    }
    if (binds(marker.get(), lease_host, port) && free_on_loopback(port)) {
      return PortLease(std::move(marker), port);
    }
  }
  return std::unexpected("every test port from " + std::to_string(first_test_port) +
                         " is leased or in use");
}

std::expected<std::uint16_t, std::string> lease_again(std::optional<PortLease>& held) {
  auto fresh = PortLease::take();
  if (!fresh) {
    return std::unexpected(fresh.error());
  }
  held = std::move(*fresh);
  return held->port();
}

} // namespace lanternix::testing
