// The PATH of the user's login shell, merged with the usual program directories and this
// program's own PATH, asked for once per core and kept for the rest of its run.
//
// A desktop program started from a menu does not see what the user's shell profile adds to PATH,
// so the helper-tool checks look for programs along the merged text. The shell is run directly
// (its path and a fixed argument vector, no other shell in between) on a thread of its own; the
// first caller waits for it at most a few seconds, and a shell that takes longer is killed and
// contributes nothing.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

// Searched after the login shell's own entries, in this order.
inline constexpr std::array<std::string_view, 6> fixed_program_dirs = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

struct ShellProbeSettings {
  std::string shell;                   // run as an interactive login shell
  std::optional<std::string> own_path; // this program's PATH
  std::chrono::milliseconds wait{4000};
};

// SHELL when set and valid UTF-8, else "/bin/zsh"; PATH when set and valid UTF-8.
ShellProbeSettings shell_probe_settings_from_environment();

// Runs `shell -ilc 'printf %s "$PATH"'` with no input and standard error discarded. The output
// as it stands (not trimmed), or none when the shell cannot start, fails, is still running at
// the deadline (it is killed then) or prints text that is not UTF-8.
std::optional<std::string> shell_path_probe(const std::string& shell,
                                            std::chrono::steady_clock::time_point deadline);

// The probe's entries, then the fixed directories, then this program's PATH entries, split at
// ":"; empty entries dropped and each entry kept at its first position only; joined with ":".
std::string merge_paths(const std::optional<std::string>& probed,
                        const std::optional<std::string>& own_path);

// The set-once cell the core keeps in its tools state.
class LoginShellPath {
public:
  // The settings are read from the environment at the first call.
  LoginShellPath() = default;
  explicit LoginShellPath(ShellProbeSettings settings) : settings_(std::move(settings)) {}

  // The merged PATH. The first call probes the shell and waits for it at most `wait`; callers
  // arriving meanwhile wait for the same result, and later calls probe again only after
  // `refresh`.
  std::string value();
  // Probes the shell again: what a profile adds may change (a folder it adds only once the folder
  // exists, such as ~/.local/bin).
  void refresh();

private:
  std::string probe() const;

  std::optional<ShellProbeSettings> settings_;
  std::mutex mutex_;
  std::optional<std::string> path_;
};

} // namespace lanternix::core
