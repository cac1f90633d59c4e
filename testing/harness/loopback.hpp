// Ports and probes on 127.0.0.1: a free port for a server to take, and the small TCP exchanges
// that tell whether a server is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lanternix::testing {

// A port nobody listens on right now, chosen by the kernel. Another process may still take it
// before the server does; the servers here retry on a new port when that happens.
std::expected<std::uint16_t, std::string> pick_free_port();

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool port_accepts(std::uint16_t port);

// Connects to 127.0.0.1:port, sends `request` (nothing when empty) and returns the first bytes
// the peer answers with (empty when it closed without a word) within `timeout`.
std::expected<std::string, std::string> tcp_exchange(std::uint16_t port, std::string_view request,
                                                     std::chrono::milliseconds timeout);

} // namespace lanternix::testing
