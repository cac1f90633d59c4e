// Finding the Claude Code program and asking it for its version and sign-in state.
//
// The search takes a configured path alone when one is given; otherwise the usual install
// places, this program's PATH and, last, what login shells answer for `command -v claude`. The
// probe runs `claude --version` and `claude auth status --json` side by side for one
// configuration folder and never fails: every failure lands in its error text. All of it blocks;
// the core runs it on its blocking pool.
#pragma once

#include "agent/errors.hpp"
#include "base/process.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::agent {

struct ClaudeProbe {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool logged_in = false;
  std::optional<std::string> account;
  std::optional<std::string> subscription;
  std::optional<std::string> auth_method;
  std::optional<std::string> error;
};

// "installed", "path", "version", "loggedIn", "account", "subscription", "authMethod", "error".
boost::json::object claude_probe_json(const ClaudeProbe& probe);

struct ProbeLimits {
  std::chrono::milliseconds shell{8000};
  std::chrono::milliseconds version{10000};
  std::chrono::milliseconds auth{15000};
};

// The program, or CliNotFound when it is nowhere, or a PlainMessage "claude not found at {}" for
// a configured path that names no executable.
std::expected<std::filesystem::path, AgentError>
find_claude_program(const std::optional<std::string>& configured, const ProbeLimits& limits = {});

// The first absolute executable a login shell's `command -v claude` output names.
std::optional<std::filesystem::path> claude_from_shell_output(std::string_view output);

// Runs the program with these arguments in the scrubbed child environment (CLAUDE_CONFIG_DIR
// when a folder is given), in HOME, to its end or the time-out.
std::expected<base::Captured, AgentError>
run_claude_command(const std::filesystem::path& program,
                   const std::optional<std::filesystem::path>& config_dir,
                   const std::vector<std::string>& args, std::chrono::milliseconds timeout);

ClaudeProbe probe_claude_cli(const std::optional<std::string>& configured,
                             const std::optional<std::filesystem::path>& config_dir,
                             const ProbeLimits& limits = {});

// The keys of a settings "env" object that outrank what we hand Claude Code, sorted.
std::vector<std::string> claude_env_override_keys(const boost::json::value& env);

// The warnings of Claude Code's own settings file (HOME/.claude/settings.json).
std::vector<std::string> claude_settings_warnings();

} // namespace lanternix::agent
