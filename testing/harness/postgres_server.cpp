/*
 * Runs a PostgreSQL server in a temporary folder, from preparing its cluster to shutting it down.
 * Starting fills the folder in a fixed order: TLS files, a data folder copied from a template,
 * then a launch on a leased port that counts as done once pg_isready succeeds. The port, password
 * and TLS details found on the way are kept in members that the launch settings, the probe and the
 * connection text read. Any failure after the first checks goes through the same clean-up as a
 * normal stop.
 */
#include "testing/harness/postgres_server.hpp"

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

const fs::path bin_dir = "/usr/lib/postgresql/15/bin";

// A value in libpq's connection text: quoted, with quotes and backslashes escaped.
std::string conninfo_value(std::string_view value) {
  // For example, a'b\c becomes 'a\'b\\c'. The outer quotes also let an empty value or one with
  // spaces stay a single value.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "'";
}

} // namespace

PostgresServer::PostgresServer(PostgresOptions options) : options_(std::move(options)) {}

PostgresServer::~PostgresServer() {
  stop();
}

std::optional<ServerError> PostgresServer::unavailable() {
  if (auto missing = missing_programs("PostgreSQL 15",
                                      {(bin_dir / "initdb").c_str(), (bin_dir / "postgres").c_str(),
                                       (bin_dir / "pg_isready").c_str()})) {
    return missing;
  }
  // Only root needs the second account and setpriv; an ordinary user runs the server as itself.
  if (running_as_root() && (!find_account("postgres") || !find_program("setpriv"))) {
    return ServerError{true, "PostgreSQL cannot run as root, and the account postgres or setpriv "
                             "is missing"};
  }
  return std::nullopt;
}

std::expected<void, ServerError> PostgresServer::start() {
  if (auto missing = unavailable()) {
    return std::unexpected(*missing);
  }
  // Starting again discards the earlier process and folder, so each start gets a fresh copy of the
  // cluster.
  stop();
  // Stops and removes whatever the failed start had made so far, then labels the message.
  auto fail = [this](std::string message) -> std::expected<void, ServerError> {
    stop();
    return std::unexpected(ServerError{false, "PostgreSQL: " + std::move(message)});
  };
  auto dir = TempDir::create("lanternix-pg-");
  if (!dir) {
    return fail(dir.error());
  }
  dir_ = std::move(*dir);
  // The default is shared rather than random for each server: the password is part of the
  // template's key, so a new one each time would mean another initdb run.
  password_ = options_.password.empty() ? template_password() : options_.password;
  // Written before init_cluster, whose give_to then hands the certificate and key files to the
  // server's account along with the folder.
  auto tls = write_server_tls(options_.tls, dir_.path());
  if (!tls) {
    return fail(tls.error());
  }
  tls_ = std::move(*tls);
  std::optional<Account> account;
  if (running_as_root()) {
    account = find_account("postgres");
  }
  if (auto made = init_cluster(account); !made) {
    return fail(made.error());
  }
  // The launch is passed as a function, so each call of it leases a port anew and builds the
  // arguments around it. The readiness check reads port_, which prepare_launch has set by then.
  auto process = launch_when_ready(
      "PostgreSQL", [&] { return prepare_launch(account); },
      [this] { return accepts_connections(); }, SIGINT);
  if (!process) {
    return fail(process.error());
  }
  process_ = std::move(*process);
  return {};
}

std::expected<void, std::string>
PostgresServer::init_cluster(const std::optional<Account>& account) {
  // The folder changes hands while it holds little; copy_data_template gives the copied data to
  // the account itself.
  if (account) {
    if (auto given = give_to(dir_.path(), *account); !given) {
      return given;
    }
  }
  // Runs only when no template with this key exists yet; otherwise the existing one is copied and
  // initdb is skipped.
  auto initdb = [&](const fs::path& data) -> std::expected<void, std::string> {
    // Kept beside the data folder, not in it, because initdb refuses a data folder that already
    // has files.
    fs::path password_file = data.parent_path() / "password";
    if (auto written = base::write_file_atomic(password_file, password_ + "\n"); !written) {
      return written;
    }
    // This process wrote the file, so without the handover initdb, running as the account, might
    // be unable to read it.
    if (account) {
      if (auto given = give_to(password_file, *account); !given) {
        return given;
      }
    }
    auto made = run_tool_ok(
        {.program = (bin_dir / "initdb").string(),
         .args = {"--pgdata=" + data.string(), "--username=" + options_.user,
                  "--pwfile=" + password_file.string(), "--auth=scram-sha-256", "--encoding=UTF8",
                  "--locale=C.UTF-8", "--no-sync", "--no-instructions"},
         .run_as = account,
         .directory = data.parent_path()});
    // Removed before the result is looked at, so the password file goes whether initdb worked or
    // not. A failed removal is ignored.
    std::error_code ec;
    fs::remove(password_file, ec);
    if (!made) {
      return std::unexpected(made.error());
    }
    return {};
  };
  // The superuser and its password are part of the cluster, so they name the template.
  return copy_data_template("postgres\n" + options_.user + "\n" + password_, initdb,
                            dir_.path() / "data", account);
}

std::expected<ServerLaunch, std::string>
PostgresServer::prepare_launch(const std::optional<Account>& account) {
  auto port = lease_again(port_lease_);
  if (!port) {
    return std::unexpected(port.error());
  }
  port_ = *port;
  std::vector<std::string> settings{"listen_addresses=127.0.0.1", "port=" + std::to_string(port_),
                                    "unix_socket_directories=" + dir_.path().string(),
                                    // A test server needs no durability.
                                    "fsync=off", "synchronous_commit=off", "full_page_writes=off"};
  if (tls_.mode != TlsMode::off) {
    settings.insert(settings.end(), {"ssl=on", "ssl_cert_file=" + tls_.cert_file.string(),
                                     "ssl_key_file=" + tls_.key_file.string()});
  }
  // Added last because PostgreSQL lets a later -c win over an earlier one of the same name: a
  // test's "fsync=on" overrides the "fsync=off" above.
  settings.insert(settings.end(), options_.settings.begin(), options_.settings.end());
  std::vector<std::string> args{"-D", (dir_.path() / "data").string()};
  for (const auto& setting : settings) {
    // Each setting becomes two arguments, such as "-c" and "port=20001".
    args.insert(args.end(), {"-c", setting});
  }
  return ServerLaunch{.program = bin_dir / "postgres",
                      .args = std::move(args),
                      .environment = tool_environment(),
                      .run_as = account,
                      .directory = dir_.path(),
                      .log_file = dir_.path() / "server.log"};
}

bool PostgresServer::accepts_connections() const {
  // pg_isready tells "accepting" from "starting up", which a bare TCP connect cannot.
  auto probe = run_tool({.program = (bin_dir / "pg_isready").string(),
                         .args = {"-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "2"},
                         .timeout = 5s});
  // A probe that could not run and one that reported the server not ready both count as not ready
  // yet.
  return probe && probe->status.success();
}

void PostgresServer::stop() {
  if (process_) {
    // SIGINT asks PostgreSQL for a fast shutdown, which disconnects clients; SIGTERM would wait
    // for them to leave by themselves.
    process_->stop(SIGINT, 10s);
    process_.reset();
  }
  // Comes after the process has been stopped, since its data, socket and log live in this folder.
  dir_.remove();
}

bool PostgresServer::running() const {
  return process_ && process_->running();
}

pid_t PostgresServer::pid() const {
  // Without a process the answer is -1, so check it before passing it to kill(), where -1
  // addresses every process the caller may signal.
  return process_ ? process_->pid() : -1;
}

// User and password are quoted, but `extra` is appended as it stands, so its caller must quote
// values where needed. It comes last, and libpq takes the last of repeated keywords:
// "dbname=other" replaces the default postgres.
std::string PostgresServer::conninfo(std::string_view extra) const {
  std::string text = "host=127.0.0.1 port=" + std::to_string(port_) +
                     " user=" + conninfo_value(options_.user) +
                     " password=" + conninfo_value(password_) + " dbname=postgres";
  if (!extra.empty()) {
    text += " ";
    text += extra;
  }
  return text;
}

std::string PostgresServer::log() const {
  // An empty folder path gives an empty log; joining it would name a server.log in the current
  // directory.
  return dir_.path().empty() ? std::string() : log_tail(dir_.path() / "server.log", 1 << 20);
}

} // namespace lanternix::testing
