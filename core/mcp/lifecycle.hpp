// The two loopback MCP servers the core runs: the user-facing one that follows the settings
// `mcpEnabled` and `mcpPort`, and the agent's own one on a port the system chooses, started once
// at boot. Also the status object the settings screen, the tray and "app.state" show.
#pragma once

#include "core/background.hpp"
#include "mcp/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>

namespace lanternix::core {

struct Core;

// The host behind one server: the request gate, the tools and the metadata, holding the core
// weakly.
std::shared_ptr<mcp::McpHost> mcp_server_new(Core& core, bool agent_server);

// Brings the user-facing server in line with the settings, writes or removes the runtime file and
// emits "mcp". Never fails. Reconfigurations run one after another.
boost::asio::awaitable<void> configure_mcp(std::shared_ptr<Core> core);

// True when the last start failed because the port was taken.
bool mcp_port_in_use(Core& core);

// {"running", "port", "url", "error", "enabled", "addresses", "issuer"}.
boost::json::object mcp_status(Core& core);

// The boot's first task: the agent's server, then `configure_mcp`.
BootTask mcp_boot_task();

// Stops both servers and waits for them (at most 1.5 s each); part of the core's stop
// (core_stop.hpp) and for tests.
boost::asio::awaitable<void> stop_mcp_servers(std::shared_ptr<Core> core);

} // namespace lanternix::core
