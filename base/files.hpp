// Files and folders that must never be readable by other users, created so from the start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lanternix::base {

// Creates the folder and its missing parents; the folder itself gets `mode` (0700 for data).
// An existing folder must be the user's own and is narrowed to `mode`.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir, unsigned mode = 0700);

// Succeeds only for a regular file (not a link) of the user's own that nobody else may read or write.
std::expected<void, std::string> check_private_file(const std::filesystem::path& path);

// Writes the whole file through a temporary beside it, created with `mode` before any byte is
// written, synced and renamed over the target, so a reader sees the old or the new content.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                   unsigned mode = 0600);

// Opens a private file of this program (a log, a lock, a report) as `open(2)` would with
// `flags`, creating it 0600 when missing: a link planted at the path is refused rather than
// followed, and the descriptor never reaches a child. -1 with errno on failure. Only calls
// async-signal-safe functions, so a fatal-signal handler may use it.
int open_private_file(const char* path, int flags) noexcept;

// The whole file; the error is the operating system's description.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

} // namespace lanternix::base
