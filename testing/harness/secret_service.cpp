/*
 * Sets up a private D-Bus session bus with an unlocked gnome-keyring on it and keeps both daemons
 * until the session object is destroyed. The order is fixed: temporary folder, bus, reading the
 * bus address from its output, keyring started with that address, then polling until the Secret
 * Service name is owned. Only after that is DBUS_SESSION_BUS_ADDRESS set for this process, so a
 * failed start leaves the environment alone.
 */
#include "testing/harness/secret_service.hpp"

#include "testing/harness/tools.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lanternix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1; // the read end of its standard output when captured, else -1
};

// Starts the program with exactly `env`, its standard input fed `input` (then closed) and its
// standard output captured or discarded. The child is told to stop when this process dies.
std::expected<Child, std::string> spawn(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env,
                                        const std::string& input, bool capture) {
  // Both arrays are built before the fork, because allocating memory in the child is not
  // async-signal-safe. They point into the caller's strings, which outlive the call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps stray pipe ends out of the daemons; the dup2 copies on the standard
  // descriptors lose the flag and survive exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that, and the child quits.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(capture ? out_pipe[1] : null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(null_fd);
  if (!input.empty()) {
    [[maybe_unused]] ssize_t written = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  Child child{pid, -1};
  if (capture) {
    ::close(out_pipe[1]);
    child.out = out_pipe[0];
  }
  // A failed exec is not reported here: the child exits with 127, and the caller notices only
  // missing output or a name that does not appear.
  return child;
}

// What the child writes until its first line ends, it closes its output or the time is up.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // A negative timeout would make poll wait forever, and 0.4 ms left rounds down to 0, so at
    // least 1 ms is passed.
    if (::poll(&waiting, 1, std::max(left, 1)) <= 0) {
      break;
    }
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) {
      break;
    }
  }
  return text;
}

// Gives the child 100 checks 20 ms apart, about 2 seconds, to end after SIGTERM before killing it;
// waitpid also reaps it. Setting pid to -1 makes a second call do nothing, so a number reused by
// another process is not signalled.
void stop(pid_t& pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool secrets_name_owned(const fs::path& dbus_send, const std::string& address) {
  auto reply =
      run_tool(ToolRun{dbus_send.string(),
                       {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                       {"DBUS_SESSION_BUS_ADDRESS=" + address}});
  // A failed dbus-send counts as not owned yet, so the caller polls again.
  return reply && reply->out.find("boolean true") != std::string::npos;
}

} // namespace

std::expected<std::unique_ptr<SecretServiceSession>, std::string> SecretServiceSession::start() {
  auto bus_program = find_program("dbus-daemon");
  auto keyring_program = find_program("gnome-keyring-daemon");
  auto send_program = find_program("dbus-send");
  if (!bus_program || !keyring_program || !send_program) {
    return std::unexpected(
        "dbus-daemon, gnome-keyring-daemon and dbus-send are needed (packages dbus, "
        "gnome-keyring)");
  }
  // Created first so that its destructor cleans up when a later step returns an error; the folder
  // and each pid are stored as soon as they exist.
  std::unique_ptr<SecretServiceSession> session(new SecretServiceSession());
  std::string folder_template = (fs::temp_directory_path() / "lanternix-keyring-XXXXXX").string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  session->folder_ = folder_template;
  fs::path home = session->folder_ / "home";
  fs::path runtime = session->folder_ / "run";
  std::error_code ec;
  fs::create_directories(home / ".local/share", ec);
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, ec);

  // The daemons get exactly these variables; HOME and the XDG folders keep them away from the
  // user's own keyring files.
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                               "XDG_RUNTIME_DIR=" + runtime.string(),
                               "XDG_DATA_HOME=" + (home / ".local/share").string(),
                               "XDG_CONFIG_HOME=" + (home / ".config").string()};

  // --nofork keeps the daemon under the pid that spawn returned, and --print-address=1 writes the
  // address to its captured standard output.
  auto bus = spawn(bus_program->string(),
                   {"--session", "--nofork", "--nopidfile", "--print-address=1"}, env, "", true);
  if (!bus) {
    return std::unexpected("dbus-daemon: " + bus.error());
  }
  session->bus_pid_ = bus->pid;
  std::string address = read_first_line(bus->out, 5s);
  ::close(bus->out);
  if (auto end = address.find('\n'); end != std::string::npos) {
    address.resize(end);
  }
  if (address.empty()) {
    return std::unexpected("dbus-daemon printed no address");
  }
  session->bus_address_ = address;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

  // A non-empty password: unlocking with an empty one needs a prompt, which fails headless.
  auto keyring = spawn(keyring_program->string(),
                       {"--foreground", "--unlock", "--components=secrets"}, env, "pw", false);
  if (!keyring) {
    return std::unexpected("gnome-keyring-daemon: " + keyring.error());
  }
  session->keyring_pid_ = keyring->pid;
  // A running keyring daemon may not have claimed its name yet, so the bus is asked again after 50
  // ms pauses, for about 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!secrets_name_owned(*send_program, address)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("gnome-keyring-daemon did not register the Secret Service");
    }
    std::this_thread::sleep_for(50ms);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return session;
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring goes first because it is a client of the bus; the folder goes last, when neither
  // daemon needs it. After a partial start, pids still at -1 and an empty folder are skipped.
  stop(keyring_pid_);
  stop(bus_pid_);
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::expected<SecretServiceSession*, std::string> shared_secret_service() {
  static std::mutex mutex;
  static std::unique_ptr<SecretServiceSession> session;
  std::lock_guard lock(mutex);
  // Callers arriving during the first start wait on the lock, then get the same session. The
  // returned pointer is borrowed: the static keeps ownership until the process exits.
  if (!session) {
    auto started = SecretServiceSession::start();
    if (!started) {
      return std::unexpected(started.error());
    }
    session = std::move(*started);
  }
  return session.get();
}

} // namespace lanternix::testing
