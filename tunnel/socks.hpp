// The SOCKS5 front end of a tunnel: one proxy on 127.0.0.1 at a port the system chooses, for
// clients that name each target themselves (MongoDB with SRV lookup). Only clients that sign in
// with the front end's own random user name and password are served; each CONNECT opens one
// direct-tcpip channel through the tunnel's session.
#pragma once

#include "tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

namespace lanternix::tunnel {

// The front end's port and credentials, reusing the live one; Forward "the tunnel is closed",
// "cannot listen on 127.0.0.1: {}", or the error of re-establishing the session.
boost::asio::awaitable<std::expected<SocksAccess, TunnelError>>
start_socks(std::shared_ptr<Tunnel> tunnel);

} // namespace lanternix::tunnel
