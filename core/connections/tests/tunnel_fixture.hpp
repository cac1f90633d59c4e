// What the core's tunnel tests share: one real sshd per test binary and a core fixture that saves
// tunnels to it, trusts its host key, watches the parameters of every engine open and shuts the
// pool's tunnels down before the workers they run on go away.
#pragma once

#include "core/tests/conn_servers.hpp"
#include "engines/engine_params.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/ssh_server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace lanternix::core::test {

// Null when sshd cannot run here.
lanternix::testing::SshServer* ssh_server();

struct TunnelFixture : ConnFixture {
  ~TunnelFixture() override;

  // Saves a tunnel to the server that signs in with its test account's password (with its client
  // key when not running as root, where password sign-in is impossible); `fields` are more JSON
  // members of the tunnel, which replace the defaults.
  std::string save_tunnel(const lanternix::testing::SshServer& server,
                          const std::string& fields = "");
  void trust(const std::string& tunnel_id, const std::string& fingerprint);

  // From now on every engine open records its parameters, then connects for real or, with
  // `stand_in`, fails with "connect" "no server here" without touching the network.
  void record_opens(bool stand_in = false);
  std::vector<engines::ConnParams> opens_seen() const;

  // The "tunnel" events seen so far, as "tunnel {payload}".
  std::vector<std::string> tunnel_events() const;

private:
  mutable std::mutex opens_mutex_;
  std::vector<engines::ConnParams> opens_;
};

} // namespace lanternix::core::test

#define SSH_SERVER_OR_SKIP(server)                                                                 \
  LANTERNIX_REQUIRE_PROGRAM((server) != nullptr, "sshd cannot run here")
