#include "core/teams/team/team_workspaces.hpp"

#include "base/time.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/mcp/routes.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/keys/own_member.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Missing, null and non-boolean values read as false, so a malformed element grants neither admin
// nor export.
bool flag_of(const json::object& element, std::string_view key) {
  const auto* value = element.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

// The fallback covers a missing or non-text value; an empty string that is present is returned as
// it is.
std::string text_or(const json::object& element, std::string_view key, std::string fallback) {
  const auto* value = element.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : fallback;
}

// A workspace known from the cloud list that this computer has not pulled yet.
Workspace placeholder(Core& core, const json::object& element, const std::string& id,
                      const std::optional<AccountRec>& account) {
  Workspace record = default_personal_workspace();
  record.id = id;
  record.name = text_or(element, "name", std::string(pick_text("团队", "Team")));
  record.team = true;
  // The negative version is what makes reconcile() rebuild this row on every listing until a
  // version of 0 or above is stored.
  record.version = -1;
  // Which member this computer is comes from its own record, never the list's word.
  record.me = Me{own_member_record(core, id).value_or(""), text_or(element, "roleId", ""),
                 flag_of(element, "isAdmin"), account ? account->email : "",
                 account && account->user_id ? *account->user_id : ""};
  RoleRec role;
  role.id = record.me.role_id;
  role.name = text_or(element, "role", "");
  role.can_export = flag_of(element, "canExport");
  // The list describes just this member's role, so it is the one role the row holds.
  record.roles = {role};
  // The number may arrive as a signed, unsigned or floating value. A double counts when it is
  // whole: 3.0 gives 3, while 3.5 casts to 3, differs from itself and is ignored, as negative
  // counts are.
  if (const auto* count = element.if_contains("memberCount")) {
    if (count->is_int64() && count->get_int64() >= 0) {
      record.member_count_hint = static_cast<std::uint64_t>(count->get_int64());
    } else if (count->is_uint64()) {
      record.member_count_hint = count->get_uint64();
    } else if (count->is_double() && count->get_double() >= 0 &&
               count->get_double() == static_cast<double>(static_cast<std::uint64_t>(
                                          count->get_double()))) {
      record.member_count_hint = static_cast<std::uint64_t>(count->get_double());
    }
  }
  record.team_id.reset();
  record.team_name.reset();
  return record;
}

// One element of the cloud list reconciled with the local row.
Rpc<void> reconcile(Core& core, const json::object& element,
                    const std::optional<AccountRec>& account) {
  // An element without a usable id is skipped as a success, so one bad entry doesn't stop the
  // others.
  const auto* id_value = element.if_contains("id");
  if (id_value == nullptr || !id_value->is_string() || id_value->get_string().empty()) {
    return {};
  }
  const std::string id(id_value->get_string());
  // Two layers: the outer one is a store failure, the inner one is empty when there is no row for
  // this id.
  auto version = stored_workspace_version(core, id);
  if (!version) {
    return std::unexpected(version.error());
  }
  if (*version) {
    auto loaded = load_workspace(core, id);
    // Fills in a user id the row lacks and leaves an existing one alone. A row that fails to load
    // is passed over here.
    if (loaded && loaded->me.user_id.empty() && account && account->user_id) {
      loaded->me.user_id = *account->user_id;
      if (auto saved = save_workspace(core, *loaded); !saved) {
        return saved;
      }
      // The row was written behind the in-memory workspaces, so the entry held there has to go or
      // it would keep the older record.
      core.workspaces.evict(id);
    }
  }
  // No row, or one never pulled, is replaced whole by what the list says now. With version -1 a
  // new cloud name is taken over; with version 3 it is left alone.
  if (!*version || **version < 0) {
    if (auto saved = save_workspace(core, placeholder(core, element, id, account)); !saved) {
      return saved;
    }
    core.workspaces.evict(id);
  }
  std::optional<std::string> team_id;
  if (const auto* team = element.if_contains("teamId"); team && team->is_string()) {
    team_id = std::string(team->get_string());
  }
  // Runs after the save because the placeholder is stored without a link. It also runs for pulled
  // rows, and a missing or non-text "teamId" passes on an empty link.
  set_team_link(core, id, team_id);
  return {};
}

json::object listed(const Workspace& workspace, const std::string& active) {
  json::object summary = workspace_summary_json(workspace);
  summary["active"] = workspace.id == active;
  return summary;
}

} // namespace

awaitable<RpcResult> ws_list(std::shared_ptr<Core> core, RequestScope scope) {
  // Read before the cloud call, so the "active" flags describe the workspace that was current when
  // the request came in.
  const std::string active = current_workspace_id(*core, scope);
  json::array answer;
  const std::string personal = personal_workspace_id(*core);
  if (auto own = load_workspace(*core, personal)) {
    answer.push_back(listed(*own, active));
  }
  const auto account = load_account(*core);
  // Signed out, the answer ends with the personal workspace, even if team rows are still stored.
  if (!account) {
    co_return answer;
  }
  if (personal != "personal") {
    // With an account whose personal workspace has another id, the computer's own one is shown
    // only if it holds environments or is the current one.
    if (auto computer = load_workspace(*core, "personal");
        computer && (!computer->envs.empty() || active == "personal")) {
      answer.push_back(listed(*computer, active));
    }
  }
  CloudRequest request{"GET", "/v1/workspaces", std::nullopt};
  auto cloud_list = co_await cloud_call_json(core, scope, std::move(request));
  // A failed call or a reply that isn't an array falls through to the local rows.
  if (cloud_list && cloud_list->is_array()) {
    for (const auto& element : cloud_list->get_array()) {
      if (!element.is_object()) {
        continue;
      }
      // Unlike a cloud failure, a failure to read or write the local store ends the listing with
      // that error.
      if (auto done = reconcile(*core, element.get_object(), account); !done) {
        co_return std::unexpected(done.error());
      }
    }
  }
  // Read after the reconciliation so that new placeholders are included. Rows the cloud no longer
  // names are listed too, since nothing above removes them.
  for (const auto& id : local_team_workspaces(*core)) {
    if (auto team = load_workspace(*core, id)) {
      answer.push_back(listed(*team, active));
    }
  }
  co_return answer;
}

awaitable<RpcResult> ws_rename(std::shared_ptr<Core> core, RequestScope scope, std::string name) {
  const std::string trimmed = trimmed_text(json::value(name)).value_or("");
  if (trimmed.empty()) {
    co_return std::unexpected(bilingual_error("bad_request", "名字不能为空", "Name is required"));
  }
  std::string id;
  bool team = false;
  {
    // The id and flag are copied out in a block of their own, so the record isn't held across the
    // cloud call or while the write lock is taken.
    auto record = current_workspace(*core, scope);
    id = record->id;
    team = record->team;
  }
  // Pins the rest of the rename to this id, even if the user switches workspace during the cloud
  // call.
  RequestScope renamed = scope.in_workspace(id);
  if (team) {
    if (auto admin = require_config_admin(*core, renamed); !admin) {
      co_return std::unexpected(admin.error());
    }
    CloudRequest patch{"PATCH", "/v1/workspaces/" + url_encode(id),
                       json::value(json::object{{"name", trimmed}})};
    auto patched = co_await cloud_call_json(core, renamed, std::move(patch));
    // A refusal by the cloud returns before any local change, so the old name stays.
    if (!patched) {
      co_return std::unexpected(patched.error());
    }
  }
  Workspace copy;
  {
    // The new name is put in place under the write lock; the copy is saved after the lock is
    // released.
    WorkspaceWriteGuard guard = lock_workspace_write(*core, renamed);
    copy = *guard.record();
    copy.name = trimmed;
    guard.replace(copy);
  }
  if (auto saved = save_workspace(*core, copy); !saved) {
    co_return std::unexpected(saved.error());
  }
  // The rename already stands at the cloud and here, so a failed pull is ignored. The summary
  // below is read afterwards and shows what the pull brought.
  if (team) {
    (void)co_await team_sync(core, renamed, true);
  }
  json::object summary = workspace_summary_json(*current_workspace(*core, renamed));
  core->events->emit(renamed, "workspace", summary);
  co_return summary;
}

awaitable<RpcResult> sync_now(std::shared_ptr<Core> core, RequestScope scope) {
  auto changed = co_await team_sync(core, scope, true);
  // Here the pull is the request itself, so its failure is reported, whereas rename and refresh
  // ignore it.
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  co_return json::object{{"at", base::rfc3339_now()}, {"changed", *changed}};
}

awaitable<RpcResult> account_refresh(std::shared_ptr<Core> core, RequestScope scope) {
  // Dropped before listing, so that the cloud call inside ws_list() can't reuse the old token.
  if (load_account(*core)) {
    drop_cached_token(*core);
  }
  auto listed_now = co_await ws_list(core, scope);
  if (!listed_now) {
    co_return listed_now;
  }
  // The pull follows the listing and its result is ignored; the answer remains the list taken
  // before it.
  if (current_workspace(*core, scope)->team) {
    (void)co_await team_sync(core, scope, true);
  }
  co_return listed_now;
}

} // namespace lanternix::core
