// The TCP connection to an SSH host: the name resolved by the system's resolver, its addresses
// tried in the order returned, the first that answers wins, all under one deadline.
#pragma once

#include "tunnel/tunnel_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace lanternix::tunnel {

// A connected socket with TCP_NODELAY set, or Connect "cannot reach {host}:{port}: {reason}"
// (the last attempt's reason; "could not resolve to any address" without addresses), or
// Connect "timed out connecting to {host}:{port}".
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, TunnelError>>
tcp_connect(std::string host, std::uint16_t port, std::chrono::milliseconds deadline);

} // namespace lanternix::tunnel
