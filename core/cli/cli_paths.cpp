/*
 * Works out where things are without creating or changing any file. Program lookups split the
 * search path into folders and try each in turn; the companion is looked for beside the running
 * executable and then matched against those folders by its resolved path. Two process-wide
 * overrides, kept under one mutex, come before the real search path and executable folder. The
 * other paths come from environment variables, from fixed names under the data folder or, for the
 * MCP address, from the preferences.
 */
#include "core/cli/cli_paths.hpp"

#include "core/core.hpp"
#include "core/login_shell.hpp"
#include "core/workspaces/workspace.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

namespace lanternix::core {

namespace fs = std::filesystem;

namespace {

// An empty member means no override; both members are read and written only under the mutex.
struct Overrides {
  std::mutex mutex;
  std::optional<std::string> search_path;
  std::optional<fs::path> executable_dir;
};

Overrides& overrides() {
  static Overrides the_overrides;
  return the_overrides;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty XDG_CONFIG_HOME leads on to the home
  // folder.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<fs::path> executable_dir() {
  {
    std::lock_guard lock(overrides().mutex);
    if (overrides().executable_dir) {
      return overrides().executable_dir;
    }
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  return self.parent_path();
}

} // namespace

LoginShellPath& login_shell_path_cell() {
  static LoginShellPath path;
  return path;
}

std::string program_search_path() {
  {
    std::lock_guard lock(overrides().mutex);
    if (overrides().search_path) {
      return *overrides().search_path;
    }
  }
  // The lock is released by now, so asking the login shell doesn't hold up the setters.
  return login_shell_path_cell().value();
}

void refresh_search_path() {
  login_shell_path_cell().refresh();
}

fs::path system_bin_dir() {
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    if (auto named = variable("LANTERNIX_SYSTEM_BIN")) {
      return *named;
    }
  }
  return "/usr/local/bin";
}

std::vector<fs::path> search_path_folders() {
  const std::string path = program_search_path();
  std::vector<fs::path> folders;
  std::size_t start = 0;
  // Each round takes the text up to the next colon. In "/a::/b" (6 characters) the rounds start at
  // 0, 3 and 4: "/a", an empty entry that is skipped, and "/b"; the next start, 7, ends the loop.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > start) {
      folders.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return folders;
}

std::optional<fs::path> find_on_search_path(std::string_view name) {
  for (const auto& folder : search_path_folders()) {
    fs::path candidate = folder / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> companion_cli_path() {
  const auto dir = executable_dir();
  if (!dir) {
    return std::nullopt;
  }
  for (const fs::path& candidate : {*dir / "lanx", *dir / "resources" / "lanx"}) {
    std::error_code error;
    // Links are not followed here, so even one whose target is gone counts as found.
    const auto status = fs::symlink_status(candidate, error);
    if (!error && status.type() != fs::file_type::not_found) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> cli_on_path() {
  const auto companion = companion_cli_path();
  if (!companion) {
    return std::nullopt;
  }
  std::error_code error;
  // Comparing resolved paths finds the companion through a chain of links, and passes over another
  // program that is also named lanx.
  const fs::path real = fs::canonical(*companion, error);
  if (error) {
    return std::nullopt;
  }
  for (const auto& folder : search_path_folders()) {
    fs::path candidate = folder / "lanx";
    const fs::path resolved = fs::canonical(candidate, error);
    if (!error && resolved == real) {
      // The path as found is returned, not the resolved one: uninstall_cli removes this entry, and
      // the resolved one would be the companion itself.
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> home_dir() {
  if (auto home = variable("HOME")) {
    return fs::path(*home);
  }
  if (auto home = variable("USERPROFILE")) {
    return fs::path(*home);
  }
  return std::nullopt;
}

std::optional<fs::path> cli_config_path() {
  if (auto config = variable("XDG_CONFIG_HOME")) {
    return fs::path(*config) / "lanternix" / "lanx.json";
  }
  if (auto home = home_dir()) {
    return *home / ".config" / "lanternix" / "lanx.json";
  }
  return std::nullopt;
}

std::string mcp_urls(Core& core, const Workspace& workspace) {
  std::uint16_t port = 0;
  {
    std::shared_lock lock(core.prefs_mutex);
    port = core.prefs.mcp_port;
  }
  if (is_personal_id(workspace.id)) {
    return fmt::format("http://127.0.0.1:{}/mcp/personal", port);
  }
  return fmt::format("http://127.0.0.1:{}/mcp/t/{}", port,
                     workspace.team_id.value_or(workspace.id));
}

fs::path tools_dir(const fs::path& data_dir) {
  return data_dir / "tools";
}
fs::path tools_bin_dir(const fs::path& data_dir) {
  return tools_dir(data_dir) / "bin";
}
fs::path downloaded_jq_path(const fs::path& data_dir) {
  return tools_dir(data_dir) / "dl" / "jq";
}
fs::path venv_python_path(const fs::path& data_dir) {
  return tools_dir(data_dir) / "venv" / "bin" / "python3";
}

void override_search_path(std::optional<std::string> path) {
  std::lock_guard lock(overrides().mutex);
  overrides().search_path = std::move(path);
}

void override_executable_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(overrides().mutex);
  overrides().executable_dir = std::move(dir);
}

} // namespace lanternix::core
