// A real PostgreSQL 15 for tests: initdb and postgres in a temporary folder, listening on
// 127.0.0.1 at a leased port (port_lease.hpp) with its socket in that folder, a superuser signing
// in with a password (scram-sha-256), and TLS with a test CA or a self-signed certificate on
// request.
//
// As root the server runs as the account postgres (it refuses root), which then owns the folder.
// Stopping is PostgreSQL's fast shutdown (what `pg_ctl stop -m fast` sends), then the folder goes.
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

struct PostgresOptions {
  std::string user = "postgres"; // the superuser initdb creates
  std::string password;          // its password; a random one when empty
  TlsMode tls = TlsMode::off;
  std::vector<std::string> settings; // more server settings, "name=value" each
};

class PostgresServer {
public:
  using Options = PostgresOptions;

  explicit PostgresServer(PostgresOptions options = {});
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();

  // Why the server cannot run here (its programs are missing), or none.
  static std::optional<ServerError> unavailable();

  // Returns once the server accepts connections.
  std::expected<void, ServerError> start();
  // Shuts the server down and removes its folder; nothing when it is not running.
  void stop();
  bool running() const;

  // valid after start

  // The temporary folder holding everything of this server; gone after stop.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const;
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& socket_dir() const { return dir_.path(); }
  const ServerTls& tls() const { return tls_; }
  // libpq's "key=value" connection text for the superuser on 127.0.0.1 and the database
  // postgres, followed by `extra` (say "sslmode=verify-full sslrootcert=...").
  std::string conninfo(std::string_view extra = {}) const;
  // What the server has logged so far.
  std::string log() const;

private:
  std::expected<void, std::string> init_cluster(const std::optional<Account>& account);
  std::expected<ServerLaunch, std::string> prepare_launch(const std::optional<Account>& account);
  bool accepts_connections() const;

  PostgresOptions options_;
  std::string password_;
  TempDir dir_;
  ServerTls tls_;
  std::uint16_t port_ = 0;
  std::optional<PortLease> port_lease_; // held for the server's life, restarts included
  std::unique_ptr<ServerProcess> process_;
};

} // namespace lanternix::testing
