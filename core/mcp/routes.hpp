// The addresses of the user-facing MCP server and the workspaces they stand for: /mcp (none),
// /mcp/personal (the Personal workspace of this computer) and /mcp/t/{team} (a team workspace
// held here, by its team id or its own id).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

struct McpRoute {
  enum class Kind { root, personal, team } kind = Kind::root;
  std::string segment; // the team id or workspace id of a team address
};

// Trailing "/" removed; none for any other path.
std::optional<McpRoute> parse_mcp_route(std::string_view path);
std::optional<std::string> route_workspace(Core& core, const McpRoute& route);
// The team workspaces held here for the signed-in account, in store order; empty when signed out.
std::vector<std::string> local_team_workspaces(Core& core);
// `LANTERNIX_OAUTH_ISSUER` when `LANTERNIX_ALLOW_ENV` is set, else the site's address; no
// trailing "/".
std::string oauth_issuer();

} // namespace lanternix::core
