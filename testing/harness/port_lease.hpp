// Ports for servers that must be told their port before they start (PostgreSQL's -p, a
// configuration under test). They come from a range the test suite owns, below the kernel's
// ephemeral range, so no outgoing connection on the machine ever takes one as its local port.
//
// A lease is held by a socket bound to the same port on 127.0.0.2, which keeps every other test
// process (C++ or the browser runs' Node, ui/e2e/testPorts.mjs) off the port while 127.0.0.1 stays
// free for the server, and which the kernel releases when the holder exits, however it ends.
#pragma once

#include "base/process.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace lanternix::testing {

// The suite's own ports: [first_test_port, first_test_port + test_port_count).
inline constexpr std::uint16_t first_test_port = 20000;
inline constexpr std::uint16_t test_port_count = 3000;

class PortLease {
public:
  // A port of the suite's range that no other holder leases and nothing listens on now.
  static std::expected<PortLease, std::string> take();

  std::uint16_t port() const { return port_; }

private:
  PortLease(base::UniqueFd marker, std::uint16_t port) : marker_(std::move(marker)), port_(port) {}

  base::UniqueFd marker_;
  std::uint16_t port_ = 0;
};

// Replaces `held` with a fresh lease, taken before the old one goes so that a start retried after
// a clash gets another port; answers the new port.
std::expected<std::uint16_t, std::string> lease_again(std::optional<PortLease>& held);

} // namespace lanternix::testing
