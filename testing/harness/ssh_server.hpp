// A real OpenSSH sshd for tests: `sshd -D -e -f <config>` with its own ed25519 host key, on
// 127.0.0.1 at a leased port (port_lease.hpp), everything (config, keys, authorized_keys, pid file)
// in a temporary folder, and a client key made for the test that every account may sign in with.
//
// Password and keyboard-interactive sign-in check the system's user database through PAM, so
// they work only as root: the harness then keeps the system account lanxtest with a random
// password (see ssh_account.hpp), and root itself may sign in with the client key. Without root,
// sshd can only let in the account running it, with the key.
#pragma once

#include "testing/harness/port_lease.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/server_process.hpp"
#include "testing/harness/temp_dir.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::testing {

struct SshOptions {
  bool password = true;               // PasswordAuthentication
  bool keyboard_interactive = true;   // KbdInteractiveAuthentication (PAM asks for the password)
  bool publickey = true;              // PubkeyAuthentication
  std::string authentication_methods; // "publickey,password" asks for both in turn; empty: any
  bool tcp_forwarding = true;         // AllowTcpForwarding
  std::vector<std::string> config;    // more sshd_config lines
};

class SshServer {
public:
  using Options = SshOptions;

  explicit SshServer(SshOptions options = {});
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer();

  // Why the server cannot run here (sshd or ssh-keygen is missing), or none.
  static std::optional<ServerError> unavailable();

  // Returns once the server sends its banner.
  std::expected<void, ServerError> start();
  // Ends the server and every session it started, and removes its folder.
  void stop();
  bool running() const;

  // valid after start

  // The temporary folder holding everything of this server; gone after stop.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const;
  // The account to sign in as: lanxtest as root, else the account running the tests.
  const std::string& user() const { return user_; }
  // Its password; empty when password sign-in is impossible (not root).
  const std::string& password() const { return password_; }
  // The client's private key (ed25519, OpenSSH format, no passphrase) and its public line.
  std::filesystem::path client_key() const { return dir_.path() / "client_ed25519"; }
  const std::string& client_public_key() const { return client_public_key_; }
  // The host key's public line ("ssh-ed25519 AAAA...") and fingerprint ("SHA256:...", as
  // `ssh-keygen -l -E sha256` prints it).
  const std::string& host_public_key() const { return host_public_key_; }
  const std::string& host_key_fingerprint() const { return host_key_fingerprint_; }
  // A known_hosts file naming this server ("[127.0.0.1]:port"), for ssh -o UserKnownHostsFile.
  std::filesystem::path known_hosts() const { return dir_.path() / "known_hosts"; }
  // Sends `signal` to every session the server runs (its processes below the listener), say
  // SIGSTOP to make the server fall silent for the connections it already serves while it still
  // accepts new ones; answers how many processes got it.
  std::size_t signal_sessions(int signal) const;
  // Lets one more public key sign in (any account).
  std::expected<void, std::string> authorize_key(std::string_view public_key_line);
  // What the server has logged so far.
  std::string log() const;

private:
  std::expected<void, std::string> make_keys();
  std::expected<ServerLaunch, std::string> prepare_launch();
  std::string config_text() const;
  bool sends_banner() const;

  SshOptions options_;
  std::string user_;
  std::string password_;
  TempDir dir_;
  std::string client_public_key_;
  std::string host_public_key_;
  std::string host_key_fingerprint_;
  std::uint16_t port_ = 0;
  std::optional<PortLease> port_lease_; // held for the server's life, restarts included
  std::unique_ptr<ServerProcess> process_;
};

} // namespace lanternix::testing
