// One window per data folder. The first start takes the folder's lock and listens on the socket
// beside it; a later start that finds the lock held hands its arguments over that socket and
// ends, and the first one takes them as a second start: a link it carries, then the window
// brought forward. The desktop's own single-instance name only covers starts on the same session
// bus; the folder's lock covers every start on the same data, lanx's included.
#pragma once

#include "base/process.hpp"

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace lanternix::app {

struct Shell;

struct FolderClaim {
  // Another process runs on the folder; `handed_over` says whether it took the arguments.
  bool other_runs = false;
  bool handed_over = false;
  // Held for as long as this process runs on the folder; none when the folder could not be
  // made, which the boot then reports.
  base::UniqueFd lock;
};

// Makes the folder and takes its lock, or hands the arguments to the process that holds it.
FolderClaim claim_data_folder(const std::filesystem::path& folder,
                              std::span<const std::string> arguments);

// Answers later starts on the folder's socket, on the GUI loop, with `on_second_instance`.
void listen_for_later_starts(const std::shared_ptr<Shell>& shell,
                             const std::filesystem::path& folder);

} // namespace lanternix::app
