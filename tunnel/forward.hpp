// Local port forwards: a target host and port behind the SSH host made reachable as a port on
// 127.0.0.1 (and nowhere else), at a port the system chooses. Each accepted local connection
// gets its own direct-tcpip channel; a forward is reused for the same target while anything of
// it still runs, so connections to one database share one local port.
#pragma once

#include "tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace lanternix::tunnel {

// The local port of a forward to host:port (brackets around the host are dropped), reusing a
// live one; Forward "no target host given", "no target port given", "the tunnel is closed",
// "cannot listen on 127.0.0.1: {}", or the error of re-establishing the session.
boost::asio::awaitable<std::expected<std::uint16_t, TunnelError>>
start_forward(std::shared_ptr<Tunnel> tunnel, std::string host, std::uint16_t port);

} // namespace lanternix::tunnel
