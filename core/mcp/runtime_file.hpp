// The local runtime file through which local programs find the MCP server (port, pid, version,
// addresses): where it lives, and removing it when it names this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

// `LANTERNIX_RUNTIME_FILE` when `LANTERNIX_ALLOW_ENV` is set and the variable is not empty, else
// ~/.solvance/lanternix/runtime.json; nothing when HOME is not set.
std::optional<std::filesystem::path> runtime_file_path();

} // namespace lanternix::core

namespace lanternix::core {

// The file's text: port, pid, version, the three addresses and startedAt, two-space indented.
std::string runtime_file_text(std::uint16_t port, std::string_view version);

// Writes the file for the bound port: the folder made and set to 0700, a temporary file of this
// process (0600, never through a link) flushed and renamed over the path. A failure is logged
// "{path}: {error}" at warning level.
void write_runtime_file(const std::filesystem::path& path, std::uint16_t port,
                        std::string_view version);

// Deletes the file when it names this process; the error is that of the deletion alone.
std::optional<std::string> remove_own_runtime_file(const std::filesystem::path& path);

} // namespace lanternix::core
