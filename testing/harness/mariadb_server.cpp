#include "testing/harness/mariadb_server.hpp"

#include "base/files.hpp"
#include "testing/harness/data_template.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/tools.hpp"

#include <csignal>

namespace lanternix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A string literal of MariaDB's SQL (NO_BACKSLASH_ESCAPES is off at startup).
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

// Run by the server before it takes connections: mariadb-install-db leaves root without a
// password, and only for some of its host names.
std::string init_sql(const std::string& password) {
  std::string secret = sql_literal(password);
  return "ALTER USER 'root'@'localhost' IDENTIFIED BY " + secret + ";\n" +
         "CREATE OR REPLACE USER 'root'@'127.0.0.1' IDENTIFIED BY " + secret + ";\n" +
         "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n";
}

// Storage settings for both the installation and the server (a different redo log size would make
// the server rebuild it at start): small, and without durability a test server needs not.
const std::vector<std::string> storage_args{
    "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=64M",
    "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0"};

} // namespace

MariaDbServer::MariaDbServer(MariaDbOptions options) : options_(std::move(options)) {}

MariaDbServer::~MariaDbServer() {
  stop();
}

std::optional<ServerError> MariaDbServer::unavailable() {
  if (auto missing = missing_programs("MariaDB", {"mariadb-install-db", "mariadbd"})) {
    return missing;
  }
  if (running_as_root() && (!find_account("mysql") || !find_program("setpriv"))) {
    return ServerError{true,
                       "MariaDB cannot run as root, and the account mysql or setpriv is missing"};
  }
  return std::nullopt;
}

std::expected<void, ServerError> MariaDbServer::start() {
  if (auto missing = unavailable()) {
    return std::unexpected(*missing);
  }
  stop();
  auto fail = [this](std::string message) -> std::expected<void, ServerError> {
    stop();
    return std::unexpected(ServerError{false, "MariaDB: " + std::move(message)});
  };
  auto dir = TempDir::create("lanternix-mariadb-");
  if (!dir) {
    return fail(dir.error());
  }
  dir_ = std::move(*dir);
  password_ = options_.password.empty() ? random_secret() : options_.password;
  auto tls = write_server_tls(options_.tls, dir_.path());
  if (!tls) {
    return fail(tls.error());
  }
  tls_ = std::move(*tls);
  std::optional<Account> account;
  if (running_as_root()) {
    account = find_account("mysql");
  }
  if (auto installed = install(account); !installed) {
    return fail(installed.error());
  }
  auto process = launch_when_ready(
      "MariaDB", [&] { return prepare_launch(account); }, [this] { return greets(); }, SIGTERM);
  if (!process) {
    return fail(process.error());
  }
  process_ = std::move(*process);
  return {};
}

std::expected<void, std::string> MariaDbServer::install(const std::optional<Account>& account) {
  if (auto written = base::write_file_atomic(dir_.path() / "init.sql", init_sql(password_));
      !written) {
    return written;
  }
  if (account) {
    if (auto given = give_to(dir_.path(), *account); !given) {
      return given;
    }
  }
  std::string user = (account ? *account : current_account()).name;
  auto install_db = [&](const fs::path& data) -> std::expected<void, std::string> {
    // Temporary tables in a folder of its own: names in a shared /tmp can clash.
    std::vector<std::string> args{"--no-defaults",
                                  "--user=" + user,
                                  "--datadir=" + data.string(),
                                  "--tmpdir=" + data.parent_path().string(),
                                  "--auth-root-authentication-method=normal",
                                  "--skip-test-db",
                                  "--skip-name-resolve"};
    args.insert(args.end(), storage_args.begin(), storage_args.end());
    auto installed = run_tool_ok({.program = "mariadb-install-db",
                                  .args = std::move(args),
                                  .directory = data.parent_path(),
                                  .timeout = 60s});
    if (!installed) {
      return std::unexpected(installed.error());
    }
    return {};
  };
  // The root password is set by the init file at each start, so one template serves all.
  return copy_data_template("mariadb\n" + user, install_db, dir_.path() / "data", account);
}

std::expected<ServerLaunch, std::string>
MariaDbServer::prepare_launch(const std::optional<Account>& account) {
  auto port = lease_again(port_lease_);
  if (!port) {
    return std::unexpected(port.error());
  }
  port_ = *port;
  auto program = find_program("mariadbd");
  std::vector<std::string> args{
      "--no-defaults", "--datadir=" + (dir_.path() / "data").string(),
      "--tmpdir=" + dir_.path().string(), "--socket=" + socket_path().string(),
      "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--skip-name-resolve",
      "--pid-file=" + (dir_.path() / "mariadbd.pid").string(),
      "--init-file=" + (dir_.path() / "init.sql").string(),
      // Nothing to warm up next time: every server starts from a fresh copy.
      "--innodb-buffer-pool-dump-at-shutdown=0", "--innodb-buffer-pool-load-at-startup=0"};
  args.insert(args.end(), storage_args.begin(), storage_args.end());
  if (tls_.mode != TlsMode::off) {
    args.insert(args.end(),
                {"--ssl-cert=" + tls_.cert_file.string(), "--ssl-key=" + tls_.key_file.string()});
  }
  args.insert(args.end(), options_.server_args.begin(), options_.server_args.end());
  // Switched to the account before it starts rather than by mariadbd's --user: a process that
  // changes its own user loses the signal that stops it with the test binary.
  return ServerLaunch{.program = program.value_or("mariadbd"),
                      .args = std::move(args),
                      .environment = tool_environment(),
                      .run_as = account,
                      .directory = dir_.path(),
                      .log_file = dir_.path() / "server.log"};
}

bool MariaDbServer::greets() const {
  // The handshake packet: a 3-byte length, a sequence number, then protocol version 10.
  auto greeting = tcp_exchange(port_, {}, 2s);
  return greeting && greeting->size() > 4 && (*greeting)[4] == '\x0a';
}

void MariaDbServer::stop() {
  if (process_) {
    process_->stop(SIGTERM, 20s);
    process_.reset();
  }
  dir_.remove();
}

bool MariaDbServer::running() const {
  return process_ && process_->running();
}

pid_t MariaDbServer::pid() const {
  return process_ ? process_->pid() : -1;
}

std::string MariaDbServer::log() const {
  return dir_.path().empty() ? std::string() : log_tail(dir_.path() / "server.log", 1 << 20);
}

} // namespace lanternix::testing
