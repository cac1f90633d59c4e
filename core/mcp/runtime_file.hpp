// The local runtime file through which local programs find the MCP server (port, pid, version,
// addresses): where it lives, and removing it when it names this process.
#pragma once

#include <filesystem>
#include <optional>

namespace lanternix::core {

// `LANTERNIX_RUNTIME_FILE` when `LANTERNIX_ALLOW_ENV` is set and the variable is not empty, else
// ~/.solvance/lanternix/runtime.json; nothing when HOME is not set.
std::optional<std::filesystem::path> runtime_file_path();

// Deletes the file when it parses as JSON whose "pid" is this process's id; leaves it in every
// other case. Failures are ignored.
void runtime_file_pid(const std::filesystem::path& path);

} // namespace lanternix::core
