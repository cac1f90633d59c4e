// What local forwards and the SOCKS5 front end share: the listener loop on 127.0.0.1 and the
// two-way copy between an accepted local socket and an SSH channel.
#pragma once

#include "tunnel/ssh_session.hpp"
#include "tunnel/stop_signal.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

using Tcp = boost::asio::ip::tcp;

// A TCP listener on 127.0.0.1 at a port the system chooses, or Forward "cannot listen on
// 127.0.0.1: {}".
std::expected<Tcp::acceptor, TunnelError>
listen_on_loopback(const boost::asio::any_io_executor& executor);

// Starts the task of one accepted connection (on a strand of its own).
using ConnectionStarter =
    std::move_only_function<void(std::shared_ptr<Tunnel>, Tcp::socket, StopReceiver)>;

struct ListenerTexts {
  std::string_view accept_failed; // warn, with the error: "... accept failed: {}"
  std::string_view stopped;       // debug, with the field local
};

// Accepts until the stop signal changes or the tunnel is gone; a failing accept is logged and
// retried after 200 ms.
boost::asio::awaitable<void> listen_loop(Tcp::acceptor acceptor, StopReceiver stop,
                                         std::weak_ptr<Tunnel> tunnel, ConnectionStarter start,
                                         ListenerTexts texts);

// Copies both ways (8192-byte buffers, "up" from the socket to the channel, "down" back) until
// both directions have ended, an error ends one, or the stop signal changes; logs how it ended
// at debug level with the fields host and port. The socket and the channel close at the end.
boost::asio::awaitable<void> pump_connection(Tcp::socket socket,
                                             std::unique_ptr<SshChannel> channel, std::string host,
                                             std::uint16_t port, StopReceiver stop);

// The client's address as "ip:port" for log lines.
std::string endpoint_text(const Tcp::endpoint& endpoint);

} // namespace lanternix::tunnel
