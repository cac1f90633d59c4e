// Ports and probes on 127.0.0.1: a port that refuses connections, and the small TCP exchanges
// that tell whether a server is up.
#pragma once

#include "base/process.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lanternix::testing {

// A port of 127.0.0.1 where nothing listens, for as long as the object lives: it is bound but
// never listened on, so a connection to it is refused and no other program can take it.
class RefusingPort {
public:
  static std::expected<RefusingPort, std::string> open();

  std::uint16_t port() const { return port_; }

private:
  RefusingPort(base::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool port_accepts(std::uint16_t port);

// Connects to 127.0.0.1:port, sends `request` (nothing when empty) and returns the first bytes
// the peer answers with (empty when it closed without a word) within `timeout`.
std::expected<std::string, std::string> tcp_exchange(std::uint16_t port, std::string_view request,
                                                     std::chrono::milliseconds timeout);

} // namespace lanternix::testing
