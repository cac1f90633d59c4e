// Child processes started with posix_spawn: an explicit argument vector and environment, no shell
// in between, each child in a process group of its own so that a kill reaches everything it
// started.
//
// `ChildProcess` owns the child and the parent's ends of its pipes. An asynchronous reader takes
// the pipe ends (`take_stdout`, ...) into Asio stream descriptors and waits for the exit through
// `exit_fd`, which becomes readable once the child has ended; the blocking `run_capture` below is
// built from the same pieces. A child that is dropped while it still runs is killed and reaped.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lanternix::base {

// A file descriptor closed when its owner goes away.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to a new owner (an Asio descriptor, for one).
  int release();
  void reset();

private:
  int fd_ = -1;
};

// What one of the child's standard streams is connected to.
enum class Stdio {
  null,    // /dev/null
  pipe,    // a pipe whose other end the parent holds
  inherit, // the parent's own stream
};

struct Command {
  // Run as given when it holds a "/", else looked for on this program's PATH.
  std::string program;
  std::vector<std::string> args;        // argv[1] onwards; argv[0] is the program
  std::vector<std::string> environment; // "NAME=value" entries: the child's whole environment
  std::optional<std::filesystem::path> directory; // working directory; this program's when absent
  Stdio in = Stdio::null;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::null;
  // A session of its own instead of only a process group: closing this program's terminal or
  // ending its session leaves the child running (a terminal window the user works in).
  bool own_session = false;
};

// This program's own environment as "NAME=value" entries, for a child that should see it as is.
std::vector<std::string> inherited_environment();

struct ExitStatus {
  int code = -1;  // the exit code when the child exited, else -1
  int signal = 0; // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
};

class ChildProcess {
public:
  // Fails with the system's description when the program cannot be started (not found, not
  // executable, out of resources).
  static std::expected<ChildProcess, std::string> spawn(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's pipe ends; empty for a stream that is not a pipe or was taken already.
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // Readable once the child has ended (a Linux pidfd); -1 on kernels without pidfds, where the
  // exit can only be learnt by `try_wait`.
  int exit_fd() const { return exit_fd_.get(); }

  // SIGKILL to the child's whole process group; nothing once it has been reaped.
  void kill();

  // Leaves the child running on its own, however long this program lives; it is reaped when it
  // ends. The parent's pipe ends not taken are closed.
  void detach();

  // The exit status once the child has ended, none while it runs. Reaps it.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends. Reaps it.
  ExitStatus wait();

private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);

  pid_t pid_;
  std::optional<ExitStatus> status_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd exit_fd_;
};

// Starts the command in a session of its own (whatever `own_session` says) and leaves it running
// on its own (see `detach`): a program opened for the person, not run for its output. False when
// it cannot be started.
bool start_detached(Command command);

// running to an end with a deadline

struct Captured {
  ExitStatus status;
  std::string out; // everything written to standard output
  std::string err; // everything written to standard error when it was a pipe
};

struct RunFailure {
  enum class Kind {
    spawn,     // the program could not be started
    timed_out, // the deadline passed; the process group was killed
    io,        // reading a pipe failed; the process group was killed
    too_long,  // the output passed the limit; the process group was killed
  };
  Kind kind;
  std::string message;
};

// The most bytes `run_capture` collects of both streams together unless told otherwise.
inline constexpr std::size_t capture_limit = 16u << 20;

// Starts the command, closes its standard input at once when that is a pipe, collects standard
// output (and standard error when it is a pipe) until the child has ended and both are closed.
// At the deadline the whole process group is killed and the run fails with `timed_out`; once
// more than `output_limit` bytes arrived, likewise with `too_long`.
std::expected<Captured, RunFailure> run_capture(const Command& command,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::size_t output_limit = capture_limit);

} // namespace lanternix::base
