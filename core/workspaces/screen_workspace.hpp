// Which workspace a request from a screen works in, as the dispatcher scopes each request.
#pragma once

#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// The workspace a screen works in: without a screen key the computer's current workspace;
// with one the screen's recorded workspace, else its stored `active_ws#screen:{}`, else the
// current one (then recorded for the screen). A workspace that is no longer on this computer
// gives the Personal workspace.
std::string screen_workspace(Core& core, const std::optional<std::string>& screen_key);

} // namespace lanternix::core
