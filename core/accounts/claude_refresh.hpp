// The status of the Claude Code program: "claude.refresh" and the refresh at boot.
//
// A refresh probes the usual login (the program's own folder) with the configured program path,
// adds the warnings of Claude Code's own settings file, replaces the status held in `Core`,
// re-probes every login folder that exists and sends the status as the event "claude". The probe
// itself (search, version, sign-in state) belongs to the agent library and runs on the blocking
// pool.
#pragma once

#include "core/background.hpp"
#include "core/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// The probe counts as started at the call, before the returned task first runs.
boost::asio::awaitable<boost::json::value> refresh_claude_status(std::shared_ptr<Core> core);
// The same with the answer dropped, counted from the call alike.
boost::asio::awaitable<void> refresh_claude_status_quietly(std::shared_ptr<Core> core);

// Completes once every probe started before the call has put its status in place.
boost::asio::awaitable<void> claude_probes_settled(std::shared_ptr<Core> core);

// The program path of the held status when it says installed; none otherwise. No search runs.
std::optional<std::string> claude_program_info(const Core& core);

void add_claude_methods(MethodTable& table);

// The boot's second task: the accounts' hooks into the rest of the core, then one refresh, its
// answer dropped.
BootTask claude_status_boot_task();

} // namespace lanternix::core
