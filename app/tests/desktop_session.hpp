// A private X display (Xvfb) and session bus for the window tests, and the program under test
// started on them with its own home folder, driven line by line through `lanternix-probe`.
#pragma once

#include "base/process.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternix::app::testing {

// Xvfb on a free display and a dbus-daemon session bus; both stop with the object.
class DesktopSession {
public:
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_; }

private:
  DesktopSession() = default;
  std::optional<base::ChildProcess> xvfb_;
  std::optional<base::ChildProcess> bus_daemon_;
  std::string display_;
  std::string bus_;
};

// A program started on the session with the environment of one user.
class RunningProgram {
public:
  struct Options {
    std::filesystem::path home;
    std::filesystem::path data_home; // XDG_DATA_HOME
    std::vector<std::string> args;
    std::vector<std::string> environment; // "NAME=value" entries added to (or replacing) the user's
    // The program's data folder gets settings with an MCP port of the test suite's own first,
    // held while the program runs: never the product's default. Off only for a data folder that
    // cannot be made, whose test then makes one itself.
    bool own_mcp_port = true;
  };

  static std::expected<std::unique_ptr<RunningProgram>, std::string>
  start(const DesktopSession& session, const std::string& program, const Options& options);
  ~RunningProgram();

  // Sends one probe command and waits for its answer line.
  std::optional<boost::json::value> ask(const boost::json::object& command,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends one probe command without waiting for its answer; false when it could not be written.
  bool send(const boost::json::object& command);
  // The next line on standard output that starts with `prefix`, passing over the others.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit);
  // The program's process id.
  pid_t pid() const { return child_->pid(); }
  // Everything the program wrote to standard error so far.
  std::string log() const;
  // Once the program has exited: everything it wrote to standard error, to the pipe's end.
  std::string whole_log();
  // Sends SIGTERM, as the end of the desktop session does.
  void terminate();
  // Waits for the exit; none when it is still running at the limit.
  std::optional<base::ExitStatus> wait_exit(std::chrono::milliseconds limit);

private:
  RunningProgram() = default;
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  std::optional<lanternix::testing::PortLease> mcp_lease_;
  std::optional<base::ChildProcess> child_;
  base::UniqueFd in_;
  base::UniqueFd out_;
  std::string pending_;
  std::uint64_t last_id_ = 0;
  mutable std::mutex log_mutex_;
  std::string log_;
  std::thread log_reader_;
};

// Polls until `done` holds or the limit passes.
template <typename Done> bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

} // namespace lanternix::app::testing
