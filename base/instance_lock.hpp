// One Lanternix per data folder. The running program holds a lock on a file in its data folder
// for as long as it lives; a later start of the program finds it held and hands its arguments to
// the first one, and lanx looks at it before it opens the program. The lock is an open file
// description lock, so it ends with the process whatever way the process ends.
#pragma once

#include "base/process.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace lanternix::base {

// The program's data folder for these variables: {XDG_DATA_HOME}/{app}, else
// {HOME}/.local/share/{app}; none when neither is set (empty counts as not set).
std::optional<std::filesystem::path> program_data_folder(const std::optional<std::string>& xdg_data_home,
                                                         const std::optional<std::string>& home);

// The lock file and the socket through which a later start reaches the one running.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_folder);
std::filesystem::path instance_socket_path(const std::filesystem::path& data_folder);

struct LockRefused {
  bool held_elsewhere = false; // another process runs on this folder; else the lock failed
  std::string message;
};

// Takes the lock of the folder (which must exist) without waiting; the descriptor holds it.
std::expected<UniqueFd, LockRefused> take_instance_lock(const std::filesystem::path& data_folder);

// Whether some process holds the folder's lock now; looking takes nothing.
bool instance_lock_held(const std::filesystem::path& data_folder);

} // namespace lanternix::base
