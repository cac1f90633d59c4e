// The core's side of the command-line companion: linking it into ~/.local/bin ("cli.install",
// "cli.uninstall") and setting it up for the current workspace ("cli.setup": the MCP server on,
// a new CLI token, its profile in lanx.json). Each answers the tools status.
//
// The link is always a symbolic link, never a copy. lanx.json holds tokens in plain text: it is
// written owner-only (0600) through a temporary renamed over it, so a reader never sees half a
// file and the file never exists with a wider mode.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The slug of a team workspace's name: lower case, every character other than a letter or digit
// of any script a "-", runs of "-" made one, "-" trimmed from both ends, "team" when empty.
std::string profile_slug(std::string_view name);
// The key of the workspace's profile in `profiles`: the key of its own profile when one exists,
// else "personal" or the slug, numbered "-2", "-3", … while another workspace's profile holds it.
std::string profile_key(const boost::json::object& profiles, std::string_view workspace_id,
                        std::string_view display_name);

// Blocking.
Rpc<boost::json::object> install_cli(Core& core, const RequestScope& scope);
boost::json::object uninstall_cli(Core& core, const RequestScope& scope);

boost::asio::awaitable<Rpc<boost::json::object>> setup_cli(std::shared_ptr<Core> core,
                                                           RequestScope scope);

// ---- following the server's port ----

// The address with its port replaced when it is one of this computer's MCP addresses
// ("http://127.0.0.1:{port}/mcp…"); none for any other text or when the port is already `port`.
std::optional<std::string> moved_mcp_url(std::string_view url, std::uint16_t port);

// Points every profile of lanx.json (and its top-level "url") that names an MCP address of this
// computer at `port`; a missing or unreadable file is left alone. Runs on the blocking pool.
boost::asio::awaitable<void> follow_mcp_port(std::shared_ptr<Core> core, std::uint16_t port);

struct BootTask;
// Installs `follow_mcp_port` as the MCP server's listening hook; started before the server's own
// boot task.
BootTask cli_config_boot_task();

} // namespace lanternix::core
