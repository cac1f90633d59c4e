/*
 * Removes a workspace from this computer: its rows, conversations and key-value entries, then what
 * the linked subsystems hold for it, and last its record in memory. The agent scope key and the
 * tab ids are derived from stored data, so they are collected before the rows go. A failed
 * deletion does not stop the later steps; the first such error becomes the result. The agent scope
 * and its key are also worked out here.
 */
#include "core/workspaces/removal.hpp"

#include "core/core.hpp"
#include "core/store/store_backlog.hpp"
#include "core/store/kv.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Each is joined with the workspace id as "prefix:id". An entry kept per workspace under a prefix
// not listed here stays in the store after a removal, and a size larger than the list would add
// empty prefixes.
constexpr std::array<std::string_view, 16> workspace_kv_prefixes = {
    "verified", "access", "granted",   "grantauth",   "devices", "epochs",  "teamepoch", "sharedto",
    "policy",   "pinned", "policysrv", "policyalert", "devkeys", "devpair", "removed",   "self"};

// Keeps the first failure of a run of steps that all run.
struct FirstFailure {
  std::optional<RpcError> error;
  void note(const Rpc<void>& step) {
    if (!step && !error) {
      error = step.error();
    }
  }
};

// SQLite's `substr` counts characters in a text, not bytes. For an id with non-ASCII characters
// the byte length would take too long a piece, and the comparison with the prefix would fail.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The tabs of the workspace's tab sets (desktop and tablet screens), then its "ask" conversations.
std::vector<std::string> workspace_tab_ids(Core& core, std::string_view id) {
  std::vector<std::string> tabs;
  // "#screen:" has 8 characters: for the id "w1" the first 10 characters of "w1#screen:a" are
  // "w1#screen:", which matches, while a workspace "w10" does not.
  auto sets = query_docs(core.store,
                         "SELECT data FROM tabs WHERE ws = ?1 OR "
                         "substr(ws, 1, length(?1) + 8) = ?1 || '#screen:'",
                         {std::string(id)});
  for (const json::value& set : sets.value_or(std::vector<json::value>{})) {
    const json::value* list = set.is_object() ? set.get_object().if_contains("tabs") : nullptr;
    if (!list || !list->is_array()) {
      continue;
    }
    for (const json::value& tab : list->get_array()) {
      if (auto tab_id = json_text_member(tab, "id")) {
        tabs.push_back(std::move(*tab_id));
      }
    }
  }
  // The closing colon keeps "ask:w1:" from matching the conversations of "w10".
  std::string prefix = "ask:" + std::string(id) + ":";
  auto asks = core.store.query(
      "SELECT tab_id FROM chats WHERE substr(tab_id, 1, ?1) = ?2",
      [](const sqlite::Statement& row) { return row.column_text(0); },
      static_cast<int64_t>(character_count(prefix)), prefix);
  for (std::string& tab : asks.value_or(std::vector<std::string>{})) {
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

// Ends at the first statement that fails and returns its error, leaving the remaining ones unrun.
Rpc<void> delete_rows(Core& core, std::string_view id, const std::vector<std::string>& tabs) {
  write_store_backlog(core); // a row still waiting would outlive its workspace
  static constexpr std::array<std::string_view, 7> by_workspace = {
      "DELETE FROM workspaces WHERE id = ?1",
      "DELETE FROM envs WHERE ws = ?1",
      "DELETE FROM objects WHERE ws = ?1",
      "DELETE FROM keys WHERE ws = ?1",
      "DELETE FROM tabs WHERE ws = ?1 OR substr(ws, 1, length(?1) + 8) = ?1 || '#screen:'",
      "DELETE FROM audit_outbox WHERE ws = ?1",
      "DELETE FROM history WHERE ws = ?1"};
  auto locked = core.store.lock();
  for (std::string_view sql : by_workspace) {
    if (auto done = locked->execute(sql, id); !done) {
      return std::unexpected(store_error(done.error().message));
    }
  }
  // These rows are found by tab id alone, which is why the caller collects the ids before the
  // `tabs` rows are deleted. A repeated id does no harm, as its second deletion matches nothing.
  for (const std::string& tab : tabs) {
    if (auto done = locked->execute("DELETE FROM chats WHERE tab_id = ?", tab); !done) {
      return std::unexpected(store_error(done.error().message));
    }
  }
  for (std::string_view sql :
       {"DELETE FROM mcp_tokens WHERE json_extract(data, '$.workspaceId') = ?",
        "DELETE FROM mcp_grants WHERE ws_id = ?"}) {
    if (auto done = locked->execute(sql, id); !done) {
      return std::unexpected(store_error(done.error().message));
    }
  }
  return {};
}

} // namespace

Rpc<void> remove_workspace(Core& core, std::string_view id) {
  FirstFailure failure;
  std::optional<std::string> key;
  // Must come before the rows are deleted, as the key follows from the stored record. If the
  // record does not load there is no key, and the "agent_choice" step below is skipped.
  if (auto loaded = load_workspace(core, id)) {
    key = scope_key(agent_scope_of(core, *loaded));
  }
  std::vector<std::string> tabs = workspace_tab_ids(core, id);
  const WorkspaceLinks& links = core.workspaces.links;
  for (const std::string& tab : tabs) {
    // The turn is stopped before the tab's folder is deleted, so the folder does not disappear
    // under a running turn. A link that was not attached is passed over.
    if (const auto* stop = links.stop_agent_turn.get()) {
      (*stop)(core, tab);
    }
    if (const auto* delete_folder = links.delete_tab_folder.get()) {
      (*delete_folder)(core, tab);
    }
  }
  failure.note(delete_rows(core, id, tabs));
  for (std::string_view prefix : workspace_kv_prefixes) {
    failure.note(kv_delete(core.store, std::string(prefix) + ":" + std::string(id)));
  }
  if (key) {
    failure.note(kv_delete(core.store, "agent_choice:" + *key));
  }
  // `unique` drops only neighbouring equals, hence the sort. A tab can come up twice, once from a
  // tab set and once from the "ask" query.
  std::sort(tabs.begin(), tabs.end());
  tabs.erase(std::unique(tabs.begin(), tabs.end()), tabs.end());
  RemovedWorkspace removed{std::string(id), std::move(tabs)};
  for (const auto* drop : {links.drop_agent_tokens.get(), links.drop_pooled.get(),
                           links.drop_tunnels.get(), links.refuse_consents.get()}) {
    if (drop) {
      (*drop)(core, removed);
    }
  }
  // Comes after the links have run: they are handed the core, and a lookup of the id by one of
  // them would register it again after an earlier eviction.
  core.workspaces.evict(id);
  if (failure.error) {
    return std::unexpected(std::move(*failure.error));
  }
  return {};
}

// A workspace with a team id gets the team's scope, so all workspaces of team "t1" share the key
// "team:t1". A team workspace without a team id is a scope of its own, and one that is not a
// team's keeps the kind a new `AgentScope` starts with.
AgentScope agent_scope_of(Core& core, const Workspace& workspace) {
  AgentScope scope;
  scope.workspace_id = workspace.id;
  if (!workspace.team) {
    return scope;
  }
  if (!workspace.team_id) {
    scope.kind = AgentScope::Kind::workspace;
    scope.id = workspace.id;
    scope.name = workspace.name;
    return scope;
  }
  scope.kind = AgentScope::Kind::team;
  scope.id = *workspace.team_id;
  // The name in the record is the fallback; a name listed by `jwt_teams` for the same team
  // replaces it below. The slug comes from that list alone.
  scope.name = workspace.team_name.value_or(workspace.name);
  for (const json::value& team : jwt_teams(core)) {
    if (json_text_member(team, "id") != workspace.team_id) {
      continue;
    }
    if (auto name = json_text_member(team, "name")) {
      scope.name = std::move(*name);
    }
    scope.slug = json_text_member(team, "slug");
    break;
  }
  return scope;
}

// The prefix keeps a team and a workspace with equal ids apart. The personal key leaves the id
// out, so every Personal workspace shares it.
std::string scope_key(const AgentScope& scope) {
  switch (scope.kind) {
  case AgentScope::Kind::team:
    return "team:" + scope.id;
  case AgentScope::Kind::workspace:
    return "ws:" + scope.id;
  case AgentScope::Kind::personal:
    break;
  }
  return "personal";
}

} // namespace lanternix::core
