/*
 * Runs a server as a child process and copies its output into a log until it is stopped. launch()
 * opens the log and both pipes and hands them to a pump thread, which then owns them; the atomic
 * stopping_ tells that thread to finish. stop() ends the process first and joins the pump second,
 * so the log is complete when it returns. launch_when_ready() builds on this: it polls a readiness
 * check, and reads the log after stop() to decide between another attempt and an error.
 */
#include "testing/harness/server_process.hpp"

#include "testing/harness/tools.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <unistd.h>

namespace lanternix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The parent of a process from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may hold
// spaces and parentheses, so the fields are counted from the last ')').
std::optional<pid_t> parent_of(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  std::size_t close = line.rfind(')');
  // In "42 (sshd) S 1 ..." the ')' is at 8, the state at 10 and the parent at 12, hence close + 4;
  // stol stops at the space after the number.
  if (close == std::string::npos || close + 4 >= line.size()) {
    return std::nullopt;
  }
  try {
    return static_cast<pid_t>(std::stol(line.substr(close + 4)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads /proc once into a parent-to-children map, then walks down from `root`, which is not in the
// result itself. A process that ends before its stat file is read is left out.
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (auto parent = parent_of(entry.path() / "stat")) {
      children.emplace(*parent, static_cast<pid_t>(std::stol(name)));
    }
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(next);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// Appends what one pipe has to the log; false once the pipe is closed.
bool copy_available(base::UniqueFd& from, int log) {
  std::array<char, 16384> buffer{};
  ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (got <= 0) {
    from.reset();
    return false;
  }
  // write may take only part of the buffer, so the rest is offered again. If the log cannot be
  // written, this chunk's remainder is dropped but the pipe is still drained, or the server would
  // block on a full pipe.
  for (ssize_t done = 0; done < got;) {
    ssize_t wrote = ::write(log, buffer.data() + done, static_cast<std::size_t>(got - done));
    if (wrote <= 0) {
      break;
    }
    done += wrote;
  }
  return true;
}

// A missing file counts as empty, which is the usual case before a server's first attempt.
std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

} // namespace

std::expected<std::unique_ptr<ServerProcess>, std::string>
ServerProcess::launch(const ServerLaunch& launch) {
  // O_APPEND keeps the output of earlier attempts; launch_when_ready() relies on that when it
  // measures where an attempt's own output begins.
  base::UniqueFd log(
      ::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) {
    return std::unexpected("cannot open " + launch.log_file.string() + ": " + std::strerror(errno));
  }
  base::Command command = switched_command(launch.program, launch.args, launch.run_as, true);
  command.environment = launch.environment;
  command.directory = launch.directory;
  command.out = base::Stdio::pipe;
  command.err = base::Stdio::pipe;
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    return std::unexpected(child.error());
  }
  base::UniqueFd out = child->take_stdout();
  base::UniqueFd err = child->take_stderr();
  return std::unique_ptr<ServerProcess>(
      new ServerProcess(std::move(*child), std::move(out), std::move(err), std::move(log)));
}

ServerProcess::ServerProcess(base::ChildProcess child, base::UniqueFd out, base::UniqueFd err,
                             base::UniqueFd log)
    : child_(std::move(child)) {
  // The pump uses `this`, so the object must stay at one address and outlive the thread: copying
  // is deleted, and the destructor joins through stop().
  pump_ = std::thread([this, o = std::move(out), e = std::move(err), l = std::move(log)]() mutable {
    pump(std::move(o), std::move(e), std::move(l));
  });
}

ServerProcess::~ServerProcess() {
  // After an explicit stop() this finds no running process and no thread to join. Otherwise it is
  // needed, since destroying a joinable std::thread terminates the program.
  stop(SIGKILL, 0ms);
}

void ServerProcess::pump(base::UniqueFd out, base::UniqueFd err, base::UniqueFd log) {
  // A grandchild may keep the pipes open after the server is gone; once stopping, whatever is
  // still buffered is copied and the pump ends.
  while (out || err) {
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    for (base::UniqueFd* fd : {&out, &err}) {
      if (*fd) {
        watched[count++] = pollfd{fd->get(), POLLIN, 0};
      }
    }
    // Read before polling: a round that began without the flag never ends the pump, so at least
    // one zero-timeout poll follows the stop. The 100 ms timeout bounds how long an idle pump
    // takes to notice the flag.
    bool last_round = stopping_.load();
    int ready = ::poll(watched.data(), count, last_round ? 0 : 100);
    if (ready == 0 && last_round) {
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) {
        continue;
      }
      // `out` may have been closed earlier in this same loop, so it is tested before its
      // descriptor is compared.
      base::UniqueFd& fd = out && watched[i].fd == out.get() ? out : err;
      copy_available(fd, log.get());
    }
  }
}

void ServerProcess::finish_pump() {
  stopping_ = true;
  if (pump_.joinable()) {
    pump_.join();
  }
}

bool ServerProcess::running() {
  return !child_.try_wait().has_value();
}

std::optional<base::ExitStatus> ServerProcess::exited() {
  return child_.try_wait();
}

void ServerProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(child_.pid(), signal);
    // The signal goes to the server alone, which has until the deadline to exit. With a grace of 0
    // ms the loop is skipped and the kill follows at once.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    child_.kill();
    child_.wait();
  }
  finish_pump();
}

void ServerProcess::kill_descendants() {
  if (!running()) {
    return;
  }
  // The list is taken before the first kill, because children of a dead process get a new parent
  // and could no longer be found from here.
  std::vector<pid_t> descendants = descendants_of(child_.pid());
  for (pid_t pid : descendants) {
    ::kill(pid, SIGKILL);
  }
  // A kill takes effect asynchronously; callers expect them gone on return.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::ranges::any_of(descendants, process_alive) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) {
    return false;
  }
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

std::string log_tail(const fs::path& log_file, std::size_t max_bytes) {
  std::ifstream in(log_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The mark comes on top of the limit: ten bytes with a limit of four give "..." and the last
  // four.
  if (text.size() > max_bytes) {
    text = "..." + text.substr(text.size() - max_bytes);
  }
  return text;
}

std::expected<std::unique_ptr<ServerProcess>, std::string> launch_when_ready(
    std::string_view name, const std::function<std::expected<ServerLaunch, std::string>()>& prepare,
    const std::function<bool()>& ready, int stop_signal, std::chrono::milliseconds timeout) {
  constexpr int attempts = 3;
  std::string failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Prepared anew on each attempt, so that a retry can use another port. Errors from prepare()
    // or launch() are returned at once; only a port conflict is retried.
    auto launch = prepare();
    if (!launch) {
      return std::unexpected(launch.error());
    }
    std::uintmax_t log_start = size_of(launch->log_file);
    auto process = ServerProcess::launch(*launch);
    if (!process) {
      return std::unexpected(std::string(name) + " did not start: " + process.error());
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) {
        return process;
      }
      if ((*process)->exited()) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Noted before stop(), after which the process has ended in either case. stop() also flushes
    // the pump, so the log read next holds the server's last words.
    bool ended = (*process)->exited().has_value();
    (*process)->stop(stop_signal, 2s);
    std::string log = log_tail(launch->log_file);
    // Looks only at what this attempt added: if the log grew from 1200 to 1500 bytes, its last
    // 300. An "already in use" left by an earlier attempt must not cause another retry.
    std::string attempt_log = log_tail(launch->log_file, size_of(launch->log_file) - log_start);
    if (ended && attempt_log.find("already in use") != std::string::npos && attempt < attempts) {
      continue;
    }
    // Reached on a timeout, on an exit for another reason, or when the third attempt also finds
    // its port taken.
    failure = std::string(name) +
              (ended ? " exited before accepting connections"
                     : " did not accept connections within " +
                           std::to_string(timeout.count() / 1000) + " s") +
              "; its log ends:\n" + log;
    break;
  }
  return std::unexpected(failure);
}

} // namespace lanternix::testing
