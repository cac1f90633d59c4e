#include "cli/jq.hpp"

#include "base/child_environment.hpp"
#include "base/instance_lock.hpp"
#include "base/process.hpp"

#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace lanternix::cli {

namespace fs = std::filesystem;

namespace {

const std::string missing_jq = "--jq needs the jq program, on the PATH or among the helper tools";

// Starts `program` (looked for on the search path unless it holds a "/") reading a pipe and
// writing another, its messages on lanx's own standard error.
std::expected<base::ChildProcess, std::string> spawn_jq(std::string program,
                                                        const std::string& filter) {
  base::Command command;
  command.program = std::move(program);
  command.args = {filter};
  command.environment = base::child_environment();
  command.in = base::Stdio::pipe;
  command.err = base::Stdio::inherit;
  return base::ChildProcess::spawn(command);
}

// Writes all of `input` to the pipe, then closes it; stops early once jq has stopped reading.
void write_all(base::UniqueFd pipe, const std::string& input) {
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t wrote = ::write(pipe.get(), input.data() + sent, input.size() - sent);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(wrote);
  }
}

// Everything the pipe gives until it is closed.
std::string read_all(const base::UniqueFd& pipe) {
  std::string output;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(pipe.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return output;
    }
    output.append(chunk, static_cast<std::size_t>(got));
  }
}

// jq from the search path, else the installed one; the error is the text lanx shows.
std::expected<base::ChildProcess, std::string> start_jq(const std::string& filter) {
  if (auto on_path = spawn_jq("jq", filter)) {
    return on_path;
  }
  std::error_code error;
  const auto installed = installed_jq_path(environment_from_process());
  if (!installed || !fs::is_regular_file(*installed, error)) {
    return std::unexpected(missing_jq);
  }
  auto child = spawn_jq(installed->string(), filter);
  if (!child) {
    return std::unexpected(fmt::format("cannot start jq: {}", child.error()));
  }
  return child;
}

} // namespace

std::optional<fs::path> installed_jq_path(const Environment& environment) {
  auto folder = base::program_data_folder(environment.xdg_data_home, environment.home);
  if (!folder) {
    return std::nullopt;
  }
  return *folder / "tools" / "dl" / "jq";
}

std::expected<std::string, std::string> run_jq(const std::string& filter,
                                               const std::string& input) {
  auto child = start_jq(filter);
  if (!child) {
    return std::unexpected(child.error());
  }
  // A jq that stops reading early must not end lanx with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread writer(write_all, child->take_stdin(), std::cref(input));
  const std::string output = read_all(child->take_stdout());
  writer.join();
  const base::ExitStatus status = child->wait();
  if (status.success()) {
    return output;
  }
  if (status.code == 127) {
    return std::unexpected(missing_jq);
  }
  return std::unexpected(status.signal == 0 ? fmt::format("jq failed (exit code {})", status.code)
                                            : std::string("jq was stopped by a signal"));
}

} // namespace lanternix::cli
