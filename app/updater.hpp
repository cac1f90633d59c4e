// The shell's side of the updater: creates `Updates` for this installation (its package format,
// the updater settings, the page as the receiver of every status) and starts the check loop;
// after an install it ends the program through the shell and starts the installed one in the
// same process once the main loop has ended.
#pragma once

#include <memory>

namespace lanternix::app {

struct Shell;

// Setup hook: registers `Updates` in the shell and spawns its check loop.
void create_updates(const std::shared_ptr<Shell>& shell);

// At the very end of the program: when an install asked for a restart, executes the installed
// program with this start's arguments (and returns only if that failed).
void restart_if_installed();

} // namespace lanternix::app
