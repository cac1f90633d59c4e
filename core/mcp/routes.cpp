/*
 * Turns a request path into a route, and a route into the id of a workspace held on this computer.
 * Team addresses are matched against the local team workspaces of the signed-in account, so they
 * resolve to nothing when signed out. The plain /mcp address parses, but stands for no single
 * workspace.
 */
#include "core/mcp/routes.hpp"

#include "base/text.hpp"
#include "core/core.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/workspaces/registry.hpp"

namespace lanternix::core {

std::optional<McpRoute> parse_mcp_route(std::string_view path) {
  path = base::without_trailing_slashes(path);
  if (path == "/mcp/personal") {
    return McpRoute{McpRoute::Kind::personal, {}};
  }
  if (path == "/mcp") {
    return McpRoute{McpRoute::Kind::root, {}};
  }
  // "/mcp/t/acme" gives "acme", while "/mcp/t/a/b" is no route. "/mcp/t/" has lost its slash by
  // now and fails the prefix.
  if (path.size() > 6 && path.starts_with("/mcp/t/")) {
    auto rest = path.substr(7);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      return McpRoute{McpRoute::Kind::team, std::string(rest)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> route_workspace(Core& core, const McpRoute& route) {
  switch (route.kind) {
  case McpRoute::Kind::root:
    return std::nullopt;
  case McpRoute::Kind::personal:
    return personal_workspace_id(core);
  case McpRoute::Kind::team:
    break;
  }
  for (const auto& id : local_team_workspaces(core)) {
    auto record = core.workspaces.record(id);
    if (!record) {
      continue;
    }
    // The workspace's own id counts only when the record has no team id.
    const std::string& team = record->team_id ? *record->team_id : record->id;
    if (team == route.segment) {
      return id;
    }
  }
  return std::nullopt;
}

std::vector<std::string> local_team_workspaces(Core& core) {
  const auto user_id = signed_in_user_id(core);
  if (!user_id) {
    return {};
  }
  // Read for every request to a team's address: on a read connection, beside the store's writes.
  auto ids = core.store.read_query("SELECT id FROM workspaces WHERE team = 1 ORDER BY rowid",
                                   [](const sqlite::Statement& row) { return row.column_text(0); });
  std::vector<std::string> local;
  // A failed query looks the same to callers as having no teams.
  if (!ids) {
    return local;
  }
  for (auto& id : *ids) {
    if (workspace_is_local(core, id, user_id)) {
      local.push_back(std::move(id));
    }
  }
  return local;
}

std::string oauth_issuer() {
  return std::string(base::without_trailing_slashes(
      allowed_env("LANTERNIX_OAUTH_ISSUER").value_or(site_base_url())));
}

} // namespace lanternix::core
