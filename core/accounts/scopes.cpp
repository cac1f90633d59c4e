/*
 * Lists the Claude logins of each scope and finds one by its id. Personal and team logins come
 * from the registry file, workspace logins from rows of the kv table, and all end up as
 * AccountEntry lists with the scope's first or usual login in front. Listing is not purely
 * reading: the first folder of a team or workspace may be chosen and recorded on the way, and a
 * team's folder may move. find_claude_account goes through user_scopes and scope_accounts, so it
 * has the same effects on the scopes it searches. The last functions create an account's folder
 * and link shared items into it.
 */
#include "core/accounts/scopes.hpp"

#include "core/accounts/registry.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <sys/stat.h>

namespace lanternix::core {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The items of ~/.claude that every account folder shares by link; everything else in an account's
// folder stays its own.
constexpr std::array<std::string_view, 5> shared_claude_items = {"CLAUDE.md", "skills", "agents",
                                                                 "commands", "plugins"};

struct KvRow {
  std::string key;
  std::string value;
};

// Accepts a value of any kind and gives null unless it is an object with a string under the key,
// so elements of stored lists need no check beforehand.
const json::string* text_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

AccountEntry added_entry(std::string_view raw_id, std::string label, std::string folder) {
  return {std::string(added_id_prefix) + std::string(raw_id), std::move(label), std::move(folder),
          AccountEntry::Kind::added};
}

// The usual login has no folder of its own and is listed even without a home folder, so this list
// is never empty.
std::vector<AccountEntry> personal_accounts(const std::optional<fs::path>& home) {
  std::vector<AccountEntry> entries{{std::string(usual_account_id),
                                     std::string(pick_text("平时的登录", "Usual login")),
                                     std::nullopt, AccountEntry::Kind::usual}};
  if (!home) {
    return entries;
  }
  for (auto& account : registry_accounts(load_accounts_registry(*home), std::nullopt)) {
    entries.push_back(added_entry(account.id, account.label, account.config_dir));
  }
  return entries;
}

// The cached sign-in of a folder that moved goes with it.
void carry_login_state(Core& core, const std::string& from, const std::string& to) {
  auto cached = kv_value(core.store, claude_login_key(from));
  // The new key is written before the old one is deleted; if the write fails, the cached state
  // stays under the old folder's key.
  if (cached && kv_set_value(core.store, claude_login_key(to), *cached)) {
    (void)kv_delete(core.store, claude_login_key(from));
  }
}

// Calling this can write the registry: team_first_folder records a folder or a changed team name.
// Without a home folder the first entry is returned without a folder.
std::vector<AccountEntry> team_accounts(Core& core, const std::optional<fs::path>& home,
                                        const AgentScope& scope) {
  AccountEntry first{"team:" + scope.id, scope.name, std::nullopt, AccountEntry::Kind::first};
  if (!home) {
    return {first};
  }
  const TeamRef team{scope.id, scope.name, scope.slug};
  if (auto found = team_first_folder(*home, team)) {
    // The cached state is keyed by the folder's path, so after a move it would no longer be found
    // under the new path.
    if (found->moved_from) {
      carry_login_state(core, *found->moved_from, found->folder);
    }
    first.config_dir = std::move(found->folder);
  } else {
    // The folder this team would get, unrecorded, so its first login still has one.
    const std::string word =
        folder_slug(scope.slug && !scope.slug->empty() ? *scope.slug : scope.name, "team");
    // Reached when the registry could not be written. The plain name is given without a number, as
    // no used folders are consulted here.
    first.config_dir = (*home / (".claude-" + word)).string();
  }
  std::vector<AccountEntry> entries{std::move(first)};
  // Loaded only after the step above, which may have rewritten the file.
  for (auto& account : registry_accounts(load_accounts_registry(*home), scope.id)) {
    entries.push_back(added_entry(account.id, account.label, account.config_dir));
  }
  return entries;
}

// Added logins come from the workspace's kv list here, not from the registry file. Unlike
// registry_accounts, this keeps duplicates, and a missing label stays empty instead of becoming
// the id.
std::vector<AccountEntry> workspace_accounts(Core& core, const AgentScope& scope) {
  std::vector<AccountEntry> entries{{"ws:" + scope.workspace_id, scope.name,
                                     workspace_first_folder(core, scope.workspace_id, scope.name),
                                     AccountEntry::Kind::first}};
  const auto linked = kv_list(core.store, workspace_accounts_key(scope.workspace_id));
  // A list that cannot be read counts as empty, so the first login is still listed.
  for (const auto& element : linked.value_or(json::array{})) {
    const auto* id = text_member(element, "id");
    const auto* dir = text_member(element, "configDir");
    if (!id || !dir) {
      continue;
    }
    const auto* label = text_member(element, "label");
    entries.push_back(added_entry(*id, label ? std::string(*label) : std::string(), std::string(*dir)));
  }
  return entries;
}

// The overload with an error code does not throw; a check that fails counts as "not a directory".
bool is_directory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

} // namespace

// The path's text is used as given, so two spellings of one folder, with and without a trailing
// "/", make two keys.
std::string claude_login_key(std::string_view folder) {
  return "claude_login:" + std::string(folder);
}

std::string workspace_accounts_key(std::string_view workspace_id) {
  return "claude_ws_accounts:" + std::string(workspace_id);
}

std::string agent_choice_key(const AgentScope& scope) { return "agent_choice:" + scope_key(scope); }

std::string scope_display_name(const AgentScope& scope) {
  if (scope.kind == AgentScope::Kind::personal) {
    return std::string(pick_text("个人", "Personal"));
  }
  return scope.name;
}

// Gathers the names taken by all workspaces, not just one, because their folders share the home
// folder with those of the registry. A failed query gives empty lists.
UsedNames linked_accounts_scan(Core& core) {
  UsedNames used;
  auto rows = core.store.query(
      "SELECT k, v FROM kv WHERE k LIKE 'claude_ws_dir:%' OR k LIKE 'claude_ws_accounts:%'",
      [](const sqlite::Statement& row) {
        sqlite::RowReader reader(row);
        // Braced initialisers are evaluated left to right, so the two reads follow the column
        // order of the SELECT: k, then v.
        return reader.finish(KvRow{reader.text(), reader.text()});
      });
  for (const auto& row : rows.value_or(std::vector<KvRow>{})) {
    boost::system::error_code error;
    const json::value value = json::parse(row.value, error);
    // One row that does not parse is passed over; the names in the other rows still count.
    if (error) {
      continue;
    }
    if (row.key.starts_with("claude_ws_dir:")) {
      if (const auto* folder = value.if_string()) {
        used.folders.emplace_back(*folder);
      }
      continue;
    }
    for (const auto& element : value.is_array() ? value.as_array() : json::array{}) {
      // Id and folder are taken independently, so an incomplete element that workspace_accounts
      // would not list still reserves what it has.
      if (const auto* id = text_member(element, "id")) {
        used.ids.emplace_back(*id);
      }
      if (const auto* dir = text_member(element, "configDir")) {
        used.folders.emplace_back(*dir);
      }
    }
  }
  return used;
}

// A recorded folder is returned unchanged, even if the workspace has since been renamed. Otherwise
// "Design Lab" gets ".claude-design-lab" in the home folder, or ".claude-design-lab-2" if the
// first is taken.
std::optional<std::string> workspace_first_folder(Core& core, std::string_view workspace_id,
                                                  std::string_view workspace_name) {
  const auto home = home_folder();
  if (!home) {
    return std::nullopt;
  }
  const std::string key = "claude_ws_dir:" + std::string(workspace_id);
  if (auto recorded = kv_string(core.store, key)) {
    return recorded;
  }
  // Both sources are needed: the registry knows the personal and team folders, the kv rows those
  // of the other workspaces.
  std::vector<std::string> used = registry_folders(load_accounts_registry(*home));
  auto linked = linked_accounts_scan(core);
  used.insert(used.end(), linked.folders.begin(), linked.folders.end());
  std::string folder = free_first_folder(*home, folder_slug(workspace_name, "team"), used);
  // Not recorded means it is chosen again next time, which is all a failure costs.
  (void)kv_set_string(core.store, key, folder);
  return folder;
}

std::vector<AccountEntry> scope_accounts(Core& core, const AgentScope& scope) {
  switch (scope.kind) {
  case AgentScope::Kind::personal:
    return personal_accounts(home_folder());
  case AgentScope::Kind::team:
    return team_accounts(core, home_folder(), scope);
  case AgentScope::Kind::workspace:
    return workspace_accounts(core, scope);
  }
  // Reached only with a kind outside the enumeration; the switch returns for each of the three
  // above.
  return {};
}

std::vector<AgentScope> user_scopes(Core& core) {
  std::vector<AgentScope> scopes{AgentScope{}};
  auto ids = core.store.query("SELECT id FROM workspaces WHERE team = 1 ORDER BY rowid",
                              [](const sqlite::Statement& row) { return row.column_text(0); });
  // A workspace that does not load, is not the user's or has a negative version is left out
  // without failing the list.
  for (const auto& id : ids.value_or(std::vector<std::string>{})) {
    auto workspace = load_workspace(core, id);
    if (!workspace || !workspace_is_mine(core, *workspace) || workspace->version < 0) {
      continue;
    }
    scopes.push_back(agent_scope_of(core, *workspace));
  }
  return scopes;
}

// Someone else's workspace is answered as "not_found"; an error from loading is passed on as it
// is.
Rpc<Workspace> own_workspace(Core& core, std::string_view workspace_id) {
  auto workspace = load_workspace(core, workspace_id);
  if (!workspace) {
    return std::unexpected(workspace.error());
  }
  if (!workspace_is_mine(core, *workspace)) {
    return std::unexpected(bilingual_error("not_found", "没有这个工作区", "Workspace not found"));
  }
  return workspace;
}

// The part before the first colon narrows the search: "ws:42" searches only the workspace scope
// with the id 42, and an id without a colon only the personal scope. The full id must still match
// an entry.
Rpc<std::pair<AgentScope, AccountEntry>> find_claude_account(Core& core, std::string_view id) {
  const auto colon = id.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? id : id.substr(0, colon);
  const std::string_view rest =
      colon == std::string_view::npos ? std::string_view() : id.substr(colon + 1);
  // Filtering before scope_accounts is called also spares the other scopes its side effects, such
  // as recording a first folder.
  auto searched = [&](const AgentScope& scope) {
    if (colon == std::string_view::npos) {
      return scope.kind == AgentScope::Kind::personal;
    }
    if (prefix == "ws") {
      return scope.kind == AgentScope::Kind::workspace && scope.workspace_id == rest;
    }
    if (prefix == "team") {
      return scope.kind == AgentScope::Kind::team && scope.id == rest;
    }
    // Any other prefix, as added logins carry, does not name its scope, so each scope is searched
    // and the first match wins.
    return true;
  };
  for (auto& scope : user_scopes(core)) {
    if (!searched(scope)) {
      continue;
    }
    for (auto& entry : scope_accounts(core, scope)) {
      if (entry.id == id) {
        return std::pair{std::move(scope), std::move(entry)};
      }
    }
  }
  return std::unexpected(
      bilingual_error("not_found", "没有这个 Claude 账号", "Claude account not found"));
}

// An existing folder is left exactly as it is; links are made only when the folder is created
// here. Failures are not reported, so a caller that needs the folder has to check for it.
void prepare_account_folder(const std::string& folder) {
  if (is_directory(folder)) {
    return;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return;
  }
  if (auto home = home_folder()) {
    (void)link_shared_claude_items(folder, *home / ".claude");
  }
}

// Returns only the names linked by this call. The link holds the source path as given, so a
// relative source would be resolved from inside the account's folder.
std::vector<std::string> link_shared_claude_items(const fs::path& folder, const fs::path& source) {
  std::vector<std::string> linked;
  for (std::string_view name : shared_claude_items) {
    const fs::path from = source / name;
    const fs::path to = folder / name;
    struct stat info{};
    // stat follows links, so a source that is itself a dangling link is skipped. lstat does not,
    // so anything already at the target, even a dangling link, is kept: a folder with its own
    // "skills" never has it replaced.
    if (::stat(from.c_str(), &info) != 0 || ::lstat(to.c_str(), &info) == 0) {
      continue;
    }
    if (::symlink(from.c_str(), to.c_str()) == 0) {
      linked.emplace_back(name);
    }
  }
  return linked;
}

} // namespace lanternix::core
