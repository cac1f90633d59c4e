// Opens one signed-in SSH session to the host of a tunnel, in three timed phases: the TCP
// connection (15 s), the handshake with the host-key check (20 s) and the sign-in (30 s, key
// loading included). Host keys are trusted only by the fingerprint the caller expects; without
// one the attempt fails with HostKeyUnknown, so trusting a server is always the user's act.
// Nothing is retried here.
#pragma once

#include "tunnel/ssh_session.hpp"
#include "tunnel/ssh_target.hpp"
#include "tunnel/tunnel_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::tunnel {

// A session ready for channels; on success the server key's fingerprint is the expected one.
boost::asio::awaitable<std::expected<std::shared_ptr<SshSession>, TunnelError>>
ssh_connect(SshTarget target, std::optional<std::string> expected_fingerprint);

} // namespace lanternix::tunnel
