// A real redis-server (7.0) for tests: a configuration file in a temporary folder, listening on
// 127.0.0.1 at a leased port (port_lease.hpp), with an optional password for the default user,
// optional ACL users, and an optional second port speaking TLS with a test CA or a self-signed
// certificate. Nothing is ever saved to disk.
#pragma once

#include "testing/harness/port_lease.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/server_process.hpp"
#include "testing/harness/temp_dir.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace lanternix::testing {

struct RedisAclUser {
  std::string name;
  std::string password;                 // a random one when empty
  std::string rules = "on ~* &* +@all"; // ACL rules besides the password ("-command" and so on)
};

struct RedisOptions {
  bool requirepass = false; // the default user needs a password
  std::string password;     // that password; a random one when empty
  std::vector<RedisAclUser> acl_users;
  TlsMode tls = TlsMode::off;      // when on, TLS is spoken on tls_port() as well
  std::vector<std::string> config; // more redis.conf lines
};

class RedisServer {
public:
  using Options = RedisOptions;

  explicit RedisServer(RedisOptions options = {});
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer();

  // Why the server cannot run here (redis-server is missing), or none.
  static std::optional<ServerError> unavailable();

  // Returns once the server answers PING.
  std::expected<void, ServerError> start();
  // Shuts the server down and starts it again on the same ports with the same settings, as a
  // restart looks to its clients; returns once it answers PING.
  std::expected<void, ServerError> restart();
  // Shuts the server down and removes its folder; nothing when it is not running.
  void stop();
  bool running() const;

  // valid after start

  // The temporary folder holding everything of this server; gone after stop.
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; } // 0 without TLS
  pid_t pid() const;
  // The default user's password; empty without requirepass.
  const std::string& password() const { return password_; }
  // The ACL users with their passwords.
  const std::vector<RedisAclUser>& acl_users() const { return acl_users_; }
  const ServerTls& tls() const { return tls_; }
  // What the server has logged so far.
  std::string log() const;

private:
  // Runs the configured server and waits for its PING; `failed` stops it and says why.
  std::expected<void, ServerError> launch();
  std::expected<void, ServerError> failed(std::string message);
  std::expected<ServerLaunch, std::string> prepare_launch();
  std::string config_text() const;
  bool answers_ping() const;

  RedisOptions options_;
  std::string password_;
  std::vector<RedisAclUser> acl_users_;
  TempDir dir_;
  ServerTls tls_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  // Held for the server's life, so a restart finds its ports as it left them.
  std::optional<PortLease> port_lease_;
  std::optional<PortLease> tls_port_lease_;
  bool keep_ports_ = false; // a restart: the launch reuses the ports
};

} // namespace lanternix::testing
