// The host's one long task: it keeps the computer's WebSocket to the relay alive. It asks the app
// for the relay ticket, registers the computer when it has no usable registration, opens the
// host socket with the host secret and the ticket, pings every 30 s, hands every text message to
// the relay message handler, records why the link went down and tries again with a back-off
// (1, 2, 4, 8, 16, then 30 s; 1 s after a session in which the relay said "ready").
//
// The generation in `LinkState` is the link's only ownership token: a stop, or a newer link,
// raises it, and a session whose generation is no longer current ends without touching the link
// record. Paused (stopped or switched off), the task waits for a wake-up and holds no socket. It
// holds the host weakly and returns once the host is shut down or gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

class RemoteHost;

boost::asio::awaitable<void> run_relay_link(std::weak_ptr<RemoteHost> host);

// The "sub" of a JWT's payload, or "The ticket does not say whose it is.".
std::expected<std::string, std::string> ticket_owner(std::string_view ticket);

// The host socket's address: "http" becomes "ws" (so https gives wss), then
// "{}/hosts/{}/connect?role=host".
std::string host_socket_url(std::string_view relay, std::string_view host_id);

} // namespace lanternix::core
