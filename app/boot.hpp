// The boot of the core, off the GUI thread: the blocking open of the store and keys on the
// blocking pool, then (on success) the remote-access start, the background tasks, the slot set
// ready and the tray relabelled. A failure is logged as "core failed to start: {}", kept in the
// slot for the next request to restart, and relabels the tray too.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {
struct Core;
}

namespace lanternix::app {

struct Shell;

// The per-user data folder of the application identifier ($XDG_DATA_HOME/{identifier}).
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// Starts `boot_core` on the runtime and returns at once.
void start_core(const std::shared_ptr<Shell>& shell);

} // namespace lanternix::app
