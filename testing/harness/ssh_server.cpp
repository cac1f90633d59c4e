/*
 * Runs a real sshd from a temporary folder that holds its keys, configuration and log. start()
 * clears any earlier run, picks the account, makes the keys and then hands launch_when_ready() two
 * callbacks: prepare_launch() leases a port and writes the files that name it, and sends_banner()
 * probes that port. The port, keys and account stored along the way are what the accessors return.
 * A failure in any of these steps goes through stop(), so no process or folder is left.
 */
#include "testing/harness/ssh_server.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/ssh_account.hpp"
#include "testing/harness/tools.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace lanternix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An absolute path is required, because sshd executes itself again and refuses to start without
// one.
const fs::path sshd_program = "/usr/sbin/sshd";

std::string yes_no(bool on) {
  return on ? "yes" : "no";
}

std::expected<void, std::string> generate_key(const fs::path& file, const std::string& comment) {
  // ssh-keygen also writes the public half beside the private key, under the same name with ".pub"
  // added; make_keys() reads it from there.
  auto made =
      run_tool_ok({.program = "ssh-keygen",
                   .args = {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", file.string()}});
  if (!made) {
    return std::unexpected(made.error());
  }
  return {};
}

std::expected<std::string, std::string> read_line(const fs::path& file) {
  auto text = base::read_file(file);
  if (!text) {
    return std::unexpected(text.error());
  }
  return std::string(base::trim(*text));
}

// The second word of `ssh-keygen -l` ("256 SHA256:... comment (ED25519)").
std::expected<std::string, std::string> fingerprint_of(const fs::path& public_key) {
  auto listed = run_tool_ok(
      {.program = "ssh-keygen", .args = {"-l", "-E", "sha256", "-f", public_key.string()}});
  if (!listed) {
    return std::unexpected(listed.error());
  }
  std::string_view line = listed->out;
  // In "256 SHA256:abc host (ED25519)" the spaces are at 3 and 14, so the ten characters from 4 on
  // are taken: "SHA256:abc". Without any space, start + 1 wraps to 0, which is harmless, and the
  // check below reports the output.
  std::size_t start = line.find(' ');
  std::size_t end = line.find(' ', start + 1);
  if (start == std::string_view::npos || end == std::string_view::npos) {
    return std::unexpected("unexpected ssh-keygen output: " + listed->out);
  }
  return std::string(line.substr(start + 1, end - start - 1));
}

// The processes below `root`, from the kernel's lists of each process's children.
std::vector<pid_t> descendants(pid_t root) {
  // `root` itself is not included. A process that has ended has no list to open, so the read
  // yields nothing and the walk goes on.
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    std::ifstream children("/proc/" + std::to_string(next) + "/task/" + std::to_string(next) +
                           "/children");
    for (pid_t child = 0; children >> child;) {
      found.push_back(child);
      pending.push_back(child);
    }
  }
  return found;
}

} // namespace

SshServer::SshServer(SshOptions options) : options_(std::move(options)) {}

SshServer::~SshServer() {
  stop();
}

std::optional<ServerError> SshServer::unavailable() {
  return missing_programs("OpenSSH server", {sshd_program.c_str(), "ssh-keygen"});
}

std::expected<void, ServerError> SshServer::start() {
  if (auto missing = unavailable()) {
    return std::unexpected(*missing);
  }
  // Starting a running server is thus a restart, with a new folder and new keys.
  stop();
  auto fail = [this](std::string message) -> std::expected<void, ServerError> {
    stop();
    return std::unexpected(ServerError{false, "sshd: " + std::move(message)});
  };
  auto dir = TempDir::create("lanternix-sshd-");
  if (!dir) {
    return fail(dir.error());
  }
  dir_ = std::move(*dir);
  // sshd reads authorized_keys as the account signing in.
  ::chmod(dir_.path().c_str(), 0711);
  if (running_as_root()) {
    // sshd's privilege separation needs its empty folder, owned by root and writable by no one
    // else.
    ::mkdir("/run/sshd", 0755);
    auto account = ensure_ssh_test_account();
    if (!account) {
      return fail(account.error());
    }
    user_ = account->name;
    password_ = account->password;
  } else {
    user_ = current_account().name;
    password_.clear();
  }
  if (auto made = make_keys(); !made) {
    return fail(made.error());
  }
  // The order within an attempt matters: prepare_launch() sets port_, which sends_banner() then
  // connects to.
  auto process = launch_when_ready(
      "sshd", [this] { return prepare_launch(); }, [this] { return sends_banner(); }, SIGTERM);
  if (!process) {
    return fail(process.error());
  }
  process_ = std::move(*process);
  return {};
}

std::expected<void, std::string> SshServer::make_keys() {
  fs::path host_key = dir_.path() / "host_ed25519";
  // The comments contain no space, so cutting the host's public line at its last space further
  // down removes exactly the comment.
  for (const auto& [file, comment] :
       {std::pair{host_key, "lanternix-test-host"}, std::pair{client_key(), "lanternix-test"}}) {
    if (auto made = generate_key(file, comment); !made) {
      return made;
    }
  }
  auto host_line = read_line(host_key.string() + ".pub");
  auto client_line = read_line(client_key().string() + ".pub");
  auto fingerprint = fingerprint_of(host_key.string() + ".pub");
  if (!host_line || !client_line || !fingerprint) {
    return std::unexpected(!host_line     ? host_line.error()
                           : !client_line ? client_line.error()
                                          : fingerprint.error());
  }
  // Without the comment, as a known_hosts line and a libssh key comparison want it.
  host_public_key_ = host_line->substr(0, host_line->rfind(' '));
  host_key_fingerprint_ = *fingerprint;
  client_public_key_ = *client_line;
  // Readable by everyone because sshd opens it as the account signing in; the folder's mode 0711
  // lets that account reach the file without listing the folder.
  return base::write_file_atomic(dir_.path() / "authorized_keys", client_public_key_ + "\n", 0644);
}

std::expected<void, std::string> SshServer::authorize_key(std::string_view public_key_line) {
  // sshd reads this file at each sign-in, so an added key works without a restart. The stream is
  // closed before it is checked, so that a failed flush is reported too.
  std::ofstream out(dir_.path() / "authorized_keys", std::ios::app);
  out << base::trim(public_key_line) << "\n";
  out.close();
  if (!out) {
    return std::unexpected("cannot add to " + (dir_.path() / "authorized_keys").string());
  }
  return {};
}

std::string SshServer::config_text() const {
  const fs::path& dir = dir_.path();
  std::vector<std::string> lines{
      "Port " + std::to_string(port_),
      "ListenAddress 127.0.0.1",
      "HostKey " + (dir / "host_ed25519").string(),
      "PidFile " + (dir / "sshd.pid").string(),
      "AuthorizedKeysFile " + (dir / "authorized_keys").string(),
      // The keys live under /tmp, which StrictModes would refuse as world-writable.
      "StrictModes no",
      "UsePAM " + yes_no(running_as_root()),
      "PasswordAuthentication " + yes_no(options_.password),
      "KbdInteractiveAuthentication " + yes_no(options_.keyboard_interactive),
      "PubkeyAuthentication " + yes_no(options_.publickey),
      "AllowTcpForwarding " + yes_no(options_.tcp_forwarding),
      "PermitRootLogin prohibit-password",
      "UseDNS no",
      "PrintMotd no",
      "MaxAuthTries 20",
      "MaxStartups 100",
      "LogLevel VERBOSE",
  };
  if (!options_.authentication_methods.empty()) {
    lines.push_back("AuthenticationMethods " + options_.authentication_methods);
  }
  // These come last for two reasons: sshd keeps the first value of a keyword such as MaxAuthTries,
  // so "MaxAuthTries 3" here would leave 20 in force, and a Match block would otherwise capture
  // the general lines after it.
  lines.insert(lines.end(), options_.config.begin(), options_.config.end());
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

std::expected<ServerLaunch, std::string> SshServer::prepare_launch() {
  auto port = lease_again(port_lease_);
  if (!port) {
    return std::unexpected(port.error());
  }
  // Must be set before config_text(), which writes it as the Port line.
  port_ = *port;
  fs::path config = dir_.path() / "sshd_config";
  if (auto written = base::write_file_atomic(config, config_text()); !written) {
    return std::unexpected(written.error());
  }
  std::string known = "[127.0.0.1]:" + std::to_string(port_) + " " + host_public_key_ + "\n";
  if (auto written = base::write_file_atomic(known_hosts(), known, 0644); !written) {
    return std::unexpected(written.error());
  }
  // -D keeps sshd in the foreground, so the launched process is the listener itself and not a
  // parent that exits. -e sends its log to standard error, which the pump copies into server.log.
  return ServerLaunch{.program = sshd_program,
                      .args = {"-D", "-e", "-f", config.string()},
                      .environment = tool_environment(),
                      .run_as = std::nullopt,
                      .directory = dir_.path(),
                      .log_file = dir_.path() / "server.log"};
}

bool SshServer::sends_banner() const {
  // Nothing needs to be sent, since an SSH server identifies itself as soon as a client connects.
  // Checking the text, not just the connection, shows that sshd itself is answering.
  auto banner = tcp_exchange(port_, {}, 2s);
  return banner && banner->starts_with("SSH-2.0-");
}

void SshServer::stop() {
  if (process_) {
    // The sessions go first: kill_descendants() does nothing once the listener has ended. The
    // folder goes last, after the pump has finished writing the log inside it. The port lease is
    // kept for a restart.
    process_->kill_descendants();
    process_->stop(SIGTERM, 3s);
    process_.reset();
  }
  dir_.remove();
}

std::size_t SshServer::signal_sessions(int signal) const {
  if (!process_) {
    return 0;
  }
  // The listener is not in this list, so it goes on accepting connections even when the sessions
  // are stopped with SIGSTOP.
  std::vector<pid_t> sessions = descendants(process_->pid());
  for (pid_t pid : sessions) {
    ::kill(pid, signal);
  }
  return sessions.size();
}

bool SshServer::running() const {
  return process_ && process_->running();
}

pid_t SshServer::pid() const {
  return process_ ? process_->pid() : -1;
}

std::string SshServer::log() const {
  // Up to 1 << 20 bytes, that is 1 MiB, are returned; a longer log loses its beginning and starts
  // with "...".
  return dir_.path().empty() ? std::string() : log_tail(dir_.path() / "server.log", 1 << 20);
}

} // namespace lanternix::testing
