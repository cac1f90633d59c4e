/*
 * Runs a throwaway redis-server from a generated redis.conf. Starting builds the folder, the
 * passwords and the TLS files, then goes through launch, which hands launch_when_ready one
 * callback that leases ports and writes the configuration and one that probes with PING.
 * Restarting a started server goes straight to launch, so folder, passwords, certificates and
 * ports carry over. Failures while setting up or launching pass through failed, which tears
 * everything down before reporting.
 */
#include "testing/harness/redis_server.hpp"

#include "base/files.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/tools.hpp"

#include <csignal>

namespace lanternix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One argument of a redis.conf line, double-quoted so spaces and quotes stay inside it.
std::string config_word(std::string_view text) {
  // Quotes and backslashes get a backslash in front: a"b\c becomes "a\"b\\c".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

} // namespace

RedisServer::RedisServer(RedisOptions options) : options_(std::move(options)) {}

RedisServer::~RedisServer() {
  stop();
}

std::optional<ServerError> RedisServer::unavailable() {
  return missing_programs("Redis", {"redis-server"});
}

std::expected<void, ServerError> RedisServer::start() {
  // Checked before stop, so a missing program leaves a server that is already running untouched.
  if (auto missing = unavailable()) {
    return std::unexpected(*missing);
  }
  stop();
  auto fail = [this](std::string message) { return failed(std::move(message)); };
  auto dir = TempDir::create("lanternix-redis-");
  if (!dir) {
    return fail(dir.error());
  }
  dir_ = std::move(*dir);
  password_.clear();
  if (options_.requirepass) {
    password_ = options_.password.empty() ? random_secret() : options_.password;
  }
  // Passwords are filled in on a copy; options_ keeps its empty ones, so each start draws new
  // random secrets.
  acl_users_ = options_.acl_users;
  for (auto& user : acl_users_) {
    if (user.password.empty()) {
      user.password = random_secret();
    }
  }
  auto tls = write_server_tls(options_.tls, dir_.path());
  if (!tls) {
    return fail(tls.error());
  }
  tls_ = std::move(*tls);
  return launch();
}

std::expected<void, ServerError> RedisServer::failed(std::string message) {
  // Stopping also deletes the folder with server.log, so anything wanted from the log must already
  // be in the message.
  stop();
  return std::unexpected(ServerError{false, "Redis: " + std::move(message)});
}

std::expected<void, ServerError> RedisServer::launch() {
  auto process = launch_when_ready(
      "redis-server", [this] { return prepare_launch(); }, [this] { return answers_ping(); },
      SIGTERM);
  if (!process) {
    return failed(process.error());
  }
  process_ = std::move(*process);
  return {};
}

std::expected<void, ServerError> RedisServer::restart() {
  if (!process_) {
    return start();
  }
  // Calling stop() would delete the folder, so only the process is ended here. keep_ports_ holds
  // just for this launch and is cleared on failure too; a failed launch leaves no process, so the
  // next restart becomes a full start.
  process_->stop(SIGTERM, 5s);
  process_.reset();
  keep_ports_ = true;
  auto relaunched = launch();
  keep_ports_ = false;
  return relaunched;
}

std::string RedisServer::config_text() const {
  std::vector<std::string> lines{
      "port " + std::to_string(port_),
      "bind 127.0.0.1",
      "daemonize no",
      "dir " + config_word(dir_.path().string()),
      "logfile \"\"",
      "save \"\"",
      "appendonly no",
  };
  if (!password_.empty()) {
    lines.push_back("requirepass " + config_word(password_));
  }
  // A user app with password s3 and the default rules becomes: user "app" ">s3" on ~* &* +@all.
  // The > marks a password to add; the rules stay unquoted because they are several words.
  for (const auto& user : acl_users_) {
    lines.push_back("user " + config_word(user.name) + " " + config_word(">" + user.password) +
                    " " + user.rules);
  }
  if (tls_.mode != TlsMode::off) {
    lines.insert(lines.end(),
                 {"tls-port " + std::to_string(tls_port_),
                  "tls-cert-file " + config_word(tls_.cert_file.string()),
                  "tls-key-file " + config_word(tls_.key_file.string()),
                  "tls-ca-cert-file " + config_word(tls_.ca_file.string()), "tls-auth-clients no"});
  }
  // Redis takes the last line for a single-valued setting, so the caller's lines override those
  // above.
  lines.insert(lines.end(), options_.config.begin(), options_.config.end());
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::expected<ServerLaunch, std::string> RedisServer::prepare_launch() {
  // Ports are settled before config_text writes them. Without TLS the second port is 0 and gets no
  // line.
  if (!keep_ports_) {
    auto port = lease_again(port_lease_);
    auto tls_port = options_.tls == TlsMode::off ? std::expected<std::uint16_t, std::string>(0)
                                                 : lease_again(tls_port_lease_);
    if (!port || !tls_port) {
      return std::unexpected(port ? tls_port.error() : port.error());
    }
    port_ = *port;
    tls_port_ = *tls_port;
  }
  fs::path config = dir_.path() / "redis.conf";
  if (auto written = base::write_file_atomic(config, config_text()); !written) {
    return std::unexpected(written.error());
  }
  return ServerLaunch{.program = find_program("redis-server").value_or("redis-server"),
                      .args = {config.string()},
                      .environment = tool_environment(),
                      .run_as = std::nullopt,
                      .directory = dir_.path(),
                      .log_file = dir_.path() / "server.log"};
}

bool RedisServer::answers_ping() const {
  // With a password the answer is NOAUTH, which shows the server is up just as well; a server
  // still loading answers LOADING.
  auto reply = tcp_exchange(port_, "PING\r\n", 2s);
  return reply && (reply->starts_with("+PONG") || reply->starts_with("-NOAUTH"));
}

void RedisServer::stop() {
  // The process ends before its working folder goes. The port leases are not given up here.
  if (process_) {
    process_->stop(SIGTERM, 5s);
    process_.reset();
  }
  dir_.remove();
}

bool RedisServer::running() const {
  return process_ && process_->running();
}

pid_t RedisServer::pid() const {
  return process_ ? process_->pid() : -1;
}

std::string RedisServer::log() const {
  return dir_.path().empty() ? std::string() : log_tail(dir_.path() / "server.log", 1 << 20);
}

} // namespace lanternix::testing
