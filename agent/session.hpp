// A Claude Code child kept for one tab between turns, and its launch.
//
// `launch_cli_session` prepares the working folder and a private temporary folder (0700) with
// the files the child is pointed at (mcp.json, system.md, settings.json, each 0600), starts the
// child in print mode with stream-json on both streams and starts the reader of its standard
// error, which keeps the last 16384 bytes for error messages. Dropping a session kills the child
// if it still runs, closes the pipes and removes the temporary folder.
#pragma once

#include "agent/child_env.hpp"
#include "agent/turn_input.hpp"
#include "base/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::agent {

// A folder removed with everything in it, errors ignored, when its owner goes away.
class TempFolder {
public:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

struct CliSession {
  // Declared first so that the pipes close and the folder goes only after the child is dead.
  std::unique_ptr<TempFolder> temp;
  base::ChildProcess child;
  boost::asio::posix::stream_descriptor stdin_pipe;
  boost::asio::posix::stream_descriptor stdout_pipe;
  std::string stdout_buffer; // bytes read past the last line handed out
  std::string fingerprint;
  std::optional<std::string> session_id;
  std::chrono::steady_clock::time_point last_use;
  std::shared_ptr<StderrTail> stderr_tail;
  std::vector<std::string> args; // the argument list it was started with

  ~CliSession();
};

// The argument list of a child (without the program), with the files' paths.
std::vector<std::string> cli_arguments(const CliTurnInput& input,
                                       const std::filesystem::path& mcp_json,
                                       const std::optional<std::filesystem::path>& system_md,
                                       const std::optional<std::filesystem::path>& settings_json,
                                       const std::optional<std::string>& resume_id);

// The mcp.json text: one line of compact JSON with the bearer token.
std::string mcp_config_json(const std::string& url, const std::string& token);

// Starts a child for the input, resuming `resume_id` when given; the failure is a plain text.
std::expected<std::unique_ptr<CliSession>, std::string>
launch_cli_session(boost::asio::any_io_executor executor, const CliTurnInput& input,
                   const std::optional<std::string>& resume_id);

// Kills the child unless it was seen to exit, and reaps it.
void end_session(CliSession& session);

// True while the child runs (a non-blocking check).
bool session_alive(CliSession& session);

// Reads the child's standard error into the tail until the pipe closes.
boost::asio::awaitable<void> stderr_pump(boost::asio::posix::stream_descriptor pipe,
                                         std::shared_ptr<StderrTail> tail);

} // namespace lanternix::agent
