// One server process of the harness: started without a shell, its output appended to a log
// file by a small pump thread, stopped with the server's own shutdown signal and then killed
// with its process group, so nothing of it is left when a test ends, passed or failed.
//
// The process dies with the thread that launched it (setpriv --pdeathsig), so a test binary
// that crashes leaves no server behind: launch servers from the test's own thread.
#pragma once

#include "base/process.hpp"
#include "testing/harness/accounts.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternix::testing {

struct ServerLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> environment; // the whole environment
  std::optional<Account> run_as;        // switched to before the program starts (needs root)
  std::filesystem::path directory;      // working directory
  std::filesystem::path log_file;       // standard output and error are appended here
};

class ServerProcess {
public:
  static std::expected<std::unique_ptr<ServerProcess>, std::string>
  launch(const ServerLaunch& launch);

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  pid_t pid() const { return child_.pid(); }
  bool running();
  // The exit status once the process has ended.
  std::optional<base::ExitStatus> exited();

  // Sends `signal` (the server's orderly shutdown), waits up to `grace`, then kills the process
  // group; returns once the process is reaped and its output is in the log.
  void stop(int signal, std::chrono::milliseconds grace);

  // Kills every process below this one and waits until they are gone (an sshd's sessions live
  // in sessions of their own and would outlive the server otherwise).
  void kill_descendants();

private:
  ServerProcess(base::ChildProcess child, base::UniqueFd out, base::UniqueFd err,
                base::UniqueFd log);
  void pump(base::UniqueFd out, base::UniqueFd err, base::UniqueFd log);
  void finish_pump();

  base::ChildProcess child_;
  std::atomic<bool> stopping_ = false;
  std::thread pump_;
};

// Whether the process exists and has not ended (a zombie waiting to be reaped has ended).
bool process_alive(pid_t pid);

// The last `max_bytes` of a log file, for error messages.
std::string log_tail(const std::filesystem::path& log_file, std::size_t max_bytes = 3000);

// Starts a server and waits until `ready` says it answers. `prepare` leases the ports and builds
// the launch; when the server exits because another process took a port first, it is prepared
// and launched again. Errors carry the end of the log.
std::expected<std::unique_ptr<ServerProcess>, std::string>
launch_when_ready(std::string_view name,
                  const std::function<std::expected<ServerLaunch, std::string>()>& prepare,
                  const std::function<bool()>& ready, int stop_signal,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace lanternix::testing
