// A real MariaDB 10.11 for tests: mariadb-install-db and mariadbd in a temporary folder, listening
// on 127.0.0.1 at a leased port with its socket in that folder, root signing in with a password
// (from 127.0.0.1 and over the socket), and TLS with a test CA or a self-signed certificate on
// request. As root the server drops to the account mysql, which then owns the folder.
#pragma once

#include "testing/harness/port_lease.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/server_process.hpp"
#include "testing/harness/temp_dir.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lanternix::testing {

struct MariaDbOptions {
  std::string password; // root's password; a random one when empty
  TlsMode tls = TlsMode::off;
  std::vector<std::string> server_args; // more mariadbd options ("--require-secure-transport")
};

class MariaDbServer {
public:
  using Options = MariaDbOptions;

  explicit MariaDbServer(MariaDbOptions options = {});
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;
  ~MariaDbServer();

  // Why the server cannot run here (its programs are missing), or none.
  static std::optional<ServerError> unavailable();

  // Returns once the server greets connections.
  std::expected<void, ServerError> start();
  // Shuts the server down and removes its folder; nothing when it is not running.
  void stop();
  bool running() const;

  // valid after start

  // The temporary folder holding everything of this server; gone after stop.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::filesystem::path socket_path() const { return dir_.path() / "mariadbd.sock"; }
  const ServerTls& tls() const { return tls_; }
  // What the server has logged so far.
  std::string log() const;

private:
  std::expected<void, std::string> install(const std::optional<Account>& account);
  std::expected<ServerLaunch, std::string> prepare_launch(const std::optional<Account>& account);
  bool greets() const;

  MariaDbOptions options_;
  std::string user_ = "root";
  std::string password_;
  TempDir dir_;
  ServerTls tls_;
  std::uint16_t port_ = 0;
  std::optional<PortLease> port_lease_; // held for the server's life, restarts included
  std::unique_ptr<ServerProcess> process_;
};

} // namespace lanternix::testing
