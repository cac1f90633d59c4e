// Where the command-line companion and the helper tools are: the companion executable beside the
// program, the user's link to it, the profile file lanx.json, the MCP address of a workspace, the
// program search path of the user's login shell, and the helper-tool folder {data}/tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;
struct Workspace;

// ---- the search path ----

// The login shell's PATH merged with the usual folders, computed once per process.
std::string program_search_path();
// Asks the login shell again; the next `program_search_path` answers what it says now.
void refresh_search_path();
// The folder of programs every account's PATH holds, where a link needs the administrator:
// /usr/local/bin.
std::filesystem::path system_bin_dir();
// Its folders in order, empty entries left out.
std::vector<std::filesystem::path> search_path_folders();
// The first {folder}/{name} of the search path that is a regular file (following links).
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

// ---- the companion ----

// {exe}/lanx, else {exe}/resources/lanx, {exe} being the running executable's folder: the first
// whose file information can be read.
std::optional<std::filesystem::path> companion_cli_path();
// {folder}/lanx of the first search-path folder whose lanx resolves to the companion.
std::optional<std::filesystem::path> cli_on_path();
// HOME, else USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> home_dir();
// {XDG_CONFIG_HOME}/lanternix/lanx.json, else {home}/.config/lanternix/lanx.json.
std::optional<std::filesystem::path> cli_config_path();
// http://127.0.0.1:{mcpPort}/mcp/personal, or /mcp/t/{team id, else workspace id}.
std::string mcp_urls(Core& core, const Workspace& workspace);

// ---- the helper-tool folder ----

std::filesystem::path tools_dir(const std::filesystem::path& data_dir);
std::filesystem::path tools_bin_dir(const std::filesystem::path& data_dir);
std::filesystem::path downloaded_jq_path(const std::filesystem::path& data_dir);
std::filesystem::path venv_python_path(const std::filesystem::path& data_dir);

// ---- for tests ----

// Replaces the search path and the executable's folder for this process; none restores them.
void override_search_path(std::optional<std::string> path);
void override_executable_dir(std::optional<std::filesystem::path> dir);

} // namespace lanternix::core
