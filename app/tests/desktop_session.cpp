#include "app/tests/desktop_session.hpp"

#include "base/app_id.hpp"
#include "base/json_text.hpp"
#include "testing/core_settings/own_mcp_port.hpp"

#include <boost/json/parse.hpp>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanternix::app::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// One line from the descriptor within the limit, keeping what follows it in `pending`.
std::optional<std::string> line_from(int fd, std::string& pending,
                                     std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto newline = pending.find('\n'); newline != std::string::npos) {
      auto line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return std::nullopt;
    }
    pollfd polled{fd, POLLIN, 0};
    if (poll(&polled, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    const auto got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

// A window that died leaves its command pipe without a reader: writing to it must fail the one
// test with the window's log, not end the whole test program by SIGPIPE.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start() {
  std::unique_ptr<DesktopSession> session(new DesktopSession());
  base::Command xvfb{"Xvfb",
                     {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                     base::inherited_environment()};
  auto x = base::ChildProcess::spawn(xvfb);
  if (!x) {
    return std::unexpected("Xvfb: " + x.error());
  }
  session->xvfb_.emplace(std::move(*x));
  auto x_out = session->xvfb_->take_stdout();
  std::string pending;
  auto number = line_from(x_out.get(), pending, 20s);
  if (!number || number->empty()) {
    return std::unexpected(std::string("Xvfb gave no display"));
  }
  session->display_ = ":" + *number;

  base::Command bus{
      "dbus-daemon", {"--session", "--nofork", "--print-address=1"}, base::inherited_environment()};
  auto daemon = base::ChildProcess::spawn(bus);
  if (!daemon) {
    return std::unexpected("dbus-daemon: " + daemon.error());
  }
  session->bus_daemon_.emplace(std::move(*daemon));
  auto bus_out = session->bus_daemon_->take_stdout();
  pending.clear();
  auto address = line_from(bus_out.get(), pending, 20s);
  if (!address || address->empty()) {
    return std::unexpected(std::string("dbus-daemon gave no address"));
  }
  session->bus_ = *address;
  return session;
}

std::expected<std::unique_ptr<RunningProgram>, std::string>
RunningProgram::start(const DesktopSession& session, const std::string& program,
                      const Options& options) {
  std::optional<lanternix::testing::PortLease> mcp_lease;
  if (options.own_mcp_port) {
    auto lease = lanternix::testing::store_own_mcp_port(options.data_home /
                                                        std::string(base::app_identifier));
    if (!lease) {
      return std::unexpected("the data folder's settings: " + lease.error());
    }
    mcp_lease = std::move(*lease);
  }
  std::filesystem::create_directories(options.home / "run");
  std::filesystem::permissions(options.home / "run", std::filesystem::perms::owner_all);
  base::Command command{program, options.args, {}};
  command.environment = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + options.home.string(),
      "XDG_DATA_HOME=" + options.data_home.string(),
      "XDG_CONFIG_HOME=" + (options.home / "config").string(),
      "XDG_CACHE_HOME=" + (options.home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (options.home / "run").string(),
      "DISPLAY=" + session.display(),
      "DBUS_SESSION_BUS_ADDRESS=" + session.bus_address(),
      "LANTERNIX_VAULT=file",
      "LANTERNIX_LOG=info",
      "NO_COLOR=1",
      "GDK_BACKEND=x11",
  };
  // A sanitized run's report settings reach the program, so its reports carry their stacks.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      command.environment.push_back(std::string(name) + "=" + value);
    }
  }
  // An entry of the options takes the place of the default of the same name.
  for (const auto& entry : options.environment) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(command.environment,
                  [&](const std::string& kept) { return kept.starts_with(name); });
    command.environment.push_back(entry);
  }
  command.in = base::Stdio::pipe;
  command.out = base::Stdio::pipe;
  command.err = base::Stdio::pipe;
  ignore_broken_pipes();
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    return std::unexpected(child.error());
  }
  std::unique_ptr<RunningProgram> running(new RunningProgram());
  running->mcp_lease_ = std::move(mcp_lease);
  running->child_.emplace(std::move(*child));
  running->in_ = running->child_->take_stdin();
  running->out_ = running->child_->take_stdout();
  auto err = std::make_shared<base::UniqueFd>(running->child_->take_stderr());
  auto* self = running.get();
  running->log_reader_ = std::thread([self, err] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err->get(), buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(self->log_mutex_);
      self->log_.append(buffer, static_cast<std::size_t>(got));
    }
  });
  return running;
}

RunningProgram::~RunningProgram() {
  if (child_ && !child_->try_wait()) {
    child_->kill();
    child_->wait();
  }
  if (log_reader_.joinable()) {
    log_reader_.join();
  }
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds limit) {
  return line_from(out_.get(), pending_, limit);
}

std::optional<json::value> RunningProgram::ask(const json::object& command,
                                               std::chrono::milliseconds limit) {
  const auto id = ++last_id_;
  json::object numbered = command;
  numbered["id"] = id;
  const auto text = base::to_json_text(numbered) + "\n";
  if (write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::nullopt;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto line = read_line(std::max(left, 1ms));
    if (!line) {
      return std::nullopt;
    }
    // Answers to earlier commands that came too late are passed over.
    const auto marker = "@probe " + std::to_string(id) + " ";
    if (line->starts_with(marker)) {
      boost::system::error_code error;
      auto parsed = json::parse(line->substr(marker.size()), error);
      return error ? std::nullopt : std::optional<json::value>(parsed);
    }
  }
}

bool RunningProgram::send(const json::object& command) {
  json::object numbered = command;
  numbered["id"] = ++last_id_;
  const auto text = base::to_json_text(numbered) + "\n";
  return write(in_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> RunningProgram::wait_for_line(std::string_view prefix,
                                                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto line = read_line(std::max(left, 1ms));
    if (!line || line->starts_with(prefix)) {
      return line;
    }
  }
}

std::string RunningProgram::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

std::string RunningProgram::whole_log() {
  if (log_reader_.joinable()) {
    log_reader_.join();
  }
  return log();
}

void RunningProgram::terminate() {
  ::kill(child_->pid(), SIGTERM);
}

std::optional<base::ExitStatus> RunningProgram::wait_exit(std::chrono::milliseconds limit) {
  std::optional<base::ExitStatus> status;
  eventually([&] { return (status = child_->try_wait()).has_value(); }, limit);
  return status;
}

} // namespace lanternix::app::testing
