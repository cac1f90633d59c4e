/*
 * Starts child processes with posix_spawnp and owns what belongs to them: the pid, the parent's
 * pipe ends and the exit status. `spawn` collects attributes and stream actions, starts the
 * program and hands the pipe ends to a ChildProcess. Its `status_` decides what may still be done:
 * once it is set, the pid is neither signalled nor waited for again. `run_capture` builds on this
 * with a loop of exit check, poll and read that ends in a result or in a killed and reaped child.
 */
#include "base/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace lanternix::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The descriptor held so far is closed before the new one is taken; without the test, a
  // self-move would close the descriptor it should keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the object empty, so a second reset or the destructor does not close a number that may
    // have been reused.
    fd_ = -1;
  }
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  // `environ` itself can be null, for instance after clearenv; the list is then empty.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

namespace {

// Takes the error as an argument because the posix_spawn functions return it instead of setting
// errno.
std::string system_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// posix_spawn's attribute and file-action objects, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  // Each flag is set once its object is initialised, so the destructor skips one that was never
  // set up.
  bool attr_ready = false;
  bool actions_ready = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attr_ready) {
      posix_spawnattr_destroy(&attr);
    }
  }
};

// Gives the child a clean signal state (this program may ignore SIGPIPE, and ignored signals
// survive exec) and a process group, or a whole session, of its own.
int prepare_attributes(SpawnSetup& setup, bool own_session) {
  if (int err = posix_spawnattr_init(&setup.attr); err != 0) {
    return err;
  }
  setup.attr_ready = true;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Either flag makes the child the leader of a group whose id is its own pid, which
  // `ChildProcess::kill` relies on.
  short flags = (own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSIGDEF |
                POSIX_SPAWN_SETSIGMASK;
  if (int err = posix_spawnattr_setflags(&setup.attr, flags); err != 0) {
    return err;
  }
  // Zero stands for the child's own pid as group id; it takes effect only with
  // POSIX_SPAWN_SETPGROUP.
  if (int err = posix_spawnattr_setpgroup(&setup.attr, 0); err != 0) {
    return err;
  }
  if (int err = posix_spawnattr_setsigdefault(&setup.attr, &all); err != 0) {
    return err;
  }
  return posix_spawnattr_setsigmask(&setup.attr, &none);
}

// Connects one standard stream of the child. For a pipe, `parent_end` receives the parent's end;
// the child's end is returned in `child_end` to be closed once the child has started.
int connect_stream(SpawnSetup& setup, int target, Stdio mode, UniqueFd& parent_end,
                   UniqueFd& child_end) {
  switch (mode) {
  case Stdio::inherit:
    return 0;
  case Stdio::null:
    return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                            target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  case Stdio::pipe: {
    std::array<int, 2> ends{};
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would hold back the end of file.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      return errno;
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    // For standard output with ends {5, 6}, the child gets 6, duplicated onto 1, and the parent
    // keeps 5 for reading.
    bool child_reads = target == STDIN_FILENO;
    child_end = std::move(child_reads ? read_end : write_end);
    parent_end = std::move(child_reads ? write_end : read_end);
    // dup2 onto the standard number clears close-on-exec for the child's copy only.
    return posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
  }
  }
  return EINVAL;
}

// The pointers refer to the strings' own buffers, so `texts` must stay alive and unchanged while
// they are used. The closing null ends the list, as exec expects.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// Through syscall: glibc 2.36 declares pidfd_open without C linkage for C++ callers.
int open_pidfd(pid_t pid) {
  // On failure this is -1, and `run_capture` then looks for the exit at short intervals.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A raw status of 256 gives code 1, and a raw 9 gives signal 9; the other field keeps its default.
ExitStatus status_from(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

} // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const Command& command) {
  SpawnSetup setup;
  if (int err = prepare_attributes(setup, command.own_session); err != 0) {
    return std::unexpected(system_text("spawn attributes", err));
  }
  if (int err = posix_spawn_file_actions_init(&setup.actions); err != 0) {
    return std::unexpected(system_text("spawn actions", err));
  }
  setup.actions_ready = true;

  UniqueFd in, out, err_fd;
  // These close when `spawn` returns. If the parent kept a write end open, reading the child's
  // output would not reach its end.
  std::array<UniqueFd, 3> child_ends;
  const std::array<std::pair<int, Stdio>, 3> streams{{
      {STDIN_FILENO, command.in},
      {STDOUT_FILENO, command.out},
      {STDERR_FILENO, command.err},
  }};
  std::array<UniqueFd*, 3> parent_ends{&in, &out, &err_fd};
  // The child carries out the actions in the order they are added: the streams are in place on 0
  // to 2 before everything from 3 up is closed, and the directory changes last.
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto [target, mode] = streams[i];
    if (int err = connect_stream(setup, target, mode, *parent_ends[i], child_ends[i]); err != 0) {
      return std::unexpected(system_text("spawn pipes", err));
    }
  }
  // Descriptors this program opened without close-on-exec must not leak into the child.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
      err != 0) {
    return std::unexpected(system_text("spawn actions", err));
  }
  if (command.directory) {
    if (int err = posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory->c_str());
        err != 0) {
      return std::unexpected(system_text("spawn actions", err));
    }
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  // The child gets exactly this list and nothing is merged in; the copy is needed because
  // `pointers_to` wants writable strings.
  std::vector<std::string> env_texts = command.environment;
  auto argv = pointers_to(argv_texts);
  auto envp = pointers_to(env_texts);

  pid_t pid = -1;
  // With glibc a failed exec is reported here too, so a missing program is an error of `spawn` and
  // not an exit code. The program is searched in this process's PATH, not in the one passed to the
  // child.
  int err = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         envp.data());
  if (err != 0) {
    return std::unexpected(system_text(command.program, err));
  }
  return ChildProcess(pid, std::move(in), std::move(out), std::move(err_fd));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)),
      exit_fd_(open_pidfd(pid)) {}

// Taking the pid leaves -1 behind, so the destructor of the moved-from object neither kills nor
// waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), in_(std::move(other.in_)),
      out_(std::move(other.out_)), err_(std::move(other.err_)),
      exit_fd_(std::move(other.exit_fd_)) {}

// A child still running is killed and reaped here, so one that is meant to outlive the object has
// to be detached first.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill();
    wait();
  }
}

void ChildProcess::detach() {
  if (pid_ > 0 && !status_) {
    // The thread reaps the child when it ends, so no zombie stays behind; it holds a copy of the
    // pid because this object may be gone by then.
    std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  pid_ = -1;
  in_.reset();
  out_.reset();
  err_.reset();
  exit_fd_.reset();
}

// Signals the whole group, including the child's own children that stayed in it. The child remains
// unreaped until `wait` or `try_wait` collects it.
void ChildProcess::kill() {
  // The group id is the child's pid; a reaped child's pid may already belong to someone else.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
  }
}

// Empty while the child runs; once collected, the status is kept and later calls answer it without
// asking the system.
std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!status_ && pid_ > 0) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = status_from(raw);
    } else if (got < 0 && errno == ECHILD) {
      // Reaped elsewhere (a SIGCHLD handler set to ignore): the status is lost.
      status_ = ExitStatus{};
    }
  }
  return status_;
}

ExitStatus ChildProcess::wait() {
  while (!status_ && pid_ > 0) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, 0);
    if (got == pid_) {
      // An interrupted call changes nothing and the loop waits again; any other error ends it with
      // a default status.
      status_ = status_from(raw);
    } else if (got < 0 && errno != EINTR) {
      status_ = ExitStatus{};
    }
  }
  return status_.value_or(ExitStatus{});
}

// Takes the command by value so that it can force a session of its own, away from the caller's
// terminal. The answer tells only whether the program started.
bool start_detached(Command command) {
  command.own_session = true;
  auto child = ChildProcess::spawn(command);
  if (!child) {
    return false;
  }
  child->detach();
  return true;
}

namespace {

// Reads what is available on one pipe; false once it is closed or failed.
bool drain(UniqueFd& fd, std::string& into, std::string& failure) {
  std::array<char, 16384> buffer{};
  // One read per call: after poll has reported the descriptor, it returns at once with up to 16384
  // bytes, and the rest waits for the next pass.
  ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (got < 0) {
    failure = system_text("read", errno);
  }
  // Both end of file and an error close the descriptor, which takes it out of the caller's next
  // poll; only an error fills `failure`.
  fd.reset();
  return false;
}

// Without a pidfd the exit is looked for this often.
constexpr std::chrono::milliseconds exit_poll_interval{10};

} // namespace

std::expected<Captured, RunFailure> run_capture(const Command& command,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::size_t output_limit) {
  auto child = ChildProcess::spawn(command);
  if (!child) {
    return std::unexpected(RunFailure{RunFailure::Kind::spawn, child.error()});
  }
  // Closing the input first lets a child that reads it see the end at once instead of waiting
  // until the deadline.
  child->take_stdin().reset();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  Captured captured;
  std::string failure;

  while (true) {
    std::optional<ExitStatus> ended = child->try_wait();
    // The exit alone is not enough, since its last output may still be unread in the pipes. This
    // test comes before the deadline, so a child found finished late still counts as a result.
    if (ended && !out && !err) {
      captured.status = *ended;
      return captured;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      child->kill();
      child->wait();
      return std::unexpected(RunFailure{RunFailure::Kind::timed_out, "timed out"});
    }
    // Rounded up: 0.4 ms left becomes 1, where rounding down to 0 would make the loop spin until
    // the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    for (UniqueFd* fd : {&out, &err}) {
      if (*fd) {
        watched[count++] = pollfd{fd->get(), POLLIN, 0};
      }
    }
    // The exit descriptor stays readable after the child ends, so watching it further would make
    // each poll return immediately.
    bool exit_watched = !ended && child->exit_fd() >= 0;
    if (exit_watched) {
      watched[count++] = pollfd{child->exit_fd(), POLLIN, 0};
    } else if (!ended) {
      // With 2500 ms left poll sleeps at most 10, with 4 ms left at most 4.
      left = std::min(left, exit_poll_interval);
    }
    int ready = ::poll(watched.data(), count, static_cast<int>(left.count()));
    // After an interruption no entry has events, so nothing is read and the next pass computes the
    // time left anew.
    if (ready < 0 && errno != EINTR) {
      failure = system_text("poll", errno);
    }
    for (nfds_t i = 0; i < count && failure.empty(); ++i) {
      if (watched[i].revents == 0) {
        continue;
      }
      // The exit descriptor matches neither branch; its event only wakes the loop, and `try_wait`
      // collects the status on the next pass.
      if (out && watched[i].fd == out.get()) {
        drain(out, captured.out, failure);
      } else if (err && watched[i].fd == err.get()) {
        drain(err, captured.err, failure);
      }
    }
    if (!failure.empty()) {
      child->kill();
      child->wait();
      return std::unexpected(RunFailure{RunFailure::Kind::io, failure});
    }
    // Both streams count together: with a limit of 100, 60 and 40 bytes pass, 60 and 41 do not.
    // The test follows the reads, so the buffers can briefly exceed the limit by what one pass
    // reads.
    if (captured.out.size() + captured.err.size() > output_limit) {
      child->kill();
      child->wait();
      return std::unexpected(
          RunFailure{RunFailure::Kind::too_long,
                     "the output is longer than " + std::to_string(output_limit) + " bytes"});
    }
  }
}

} // namespace lanternix::base
