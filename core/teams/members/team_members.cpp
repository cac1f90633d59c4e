/*
 * Lists a team's members and roles, and carries changes to them, to the settings and to one's own
 * membership to the cloud. Setting or saving a role first changes the policy stored on this
 * computer, then sends the request, and puts the old policy back if the request fails. Role and
 * settings changes end with a team_sync whose own failure does not fail the call, since the cloud
 * has already taken the change. Results are then read from the local workspace copy where the
 * reply alone is not enough.
 */
#include "core/teams/members/team_members.hpp"

#include "core/core.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/members/approver.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The id is URL-encoded so that a slash or other special character in it can't change the path.
std::string workspace_path(std::string_view workspace_id) {
  return "/v1/workspaces/" + url_encode(workspace_id);
}

// An absent key becomes null, so every listed row carries the same keys.
json::value taken(const json::object& element, std::string_view key) {
  const auto* value = element.if_contains(key);
  return value ? *value : json::value(nullptr);
}

std::int64_t device_count(const json::object& element) {
  if (const auto* count = element.if_contains("deviceCount")) {
    // A usable count wins over the device list. A negative or non-integer one falls through:
    // deviceCount -1 with two listed devices gives 2, and with no list 0.
    if (count->is_int64() && count->get_int64() >= 0) {
      return count->get_int64();
    }
    if (count->is_uint64()) {
      return static_cast<std::int64_t>(count->get_uint64());
    }
  }
  if (const auto* devices = element.if_contains("devices"); devices && devices->is_array()) {
    return static_cast<std::int64_t>(devices->get_array().size());
  }
  return 0;
}

// The member's listed devices whose keys count for no one until they are confirmed again.
std::int64_t devices_to_confirm(const DeviceProofs& proofs, const Workspace& workspace,
                                const json::value& member_id) {
  std::int64_t count = 0;
  for (const MemberRec& member : workspace.members) {
    // Compared as JSON values, so a null or non-text id from the cloud matches no member and
    // counts 0.
    if (json::value(member.id) == member_id) {
      count += std::ranges::count_if(member.devices, [&](const DeviceRec& device) {
        return proofs.awaits_confirmation(device);
      });
    }
  }
  return count;
}

} // namespace

awaitable<RpcResult> team_members(std::shared_ptr<Core> core, RequestScope scope) {
  auto record = current_workspace(*core, scope);
  // A personal workspace has no members to list, so it answers with an empty array and makes no
  // cloud call.
  if (!record->team) {
    co_return json::array{};
  }
  const std::string id = record->id;
  CloudRequest request{"GET", workspace_path(id) + "/members", std::nullopt};
  // The scope is tied to the id read above, so path and request name the same workspace.
  auto reply = co_await cloud_call_json(core, scope.in_workspace(id), std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  const auto account = load_account(*core);
  const std::string my_email = account ? account->email : "";
  const DeviceProofs proofs(*core, *record);
  json::array members;
  if (reply->is_array()) {
    for (const auto& item : reply->get_array()) {
      const json::object empty;
      // `empty` is declared outside the expression because `element` may refer to it for the rest
      // of the round. An item that is not an object still yields a row, with nulls and zero
      // counts.
      const json::object& element = item.is_object() ? item.get_object() : empty;
      const auto* email = element.if_contains("email");
      const bool is_me = email && email->is_string() && email->get_string() == my_email;
      json::value pairing_code = nullptr;
      if (const auto* pairing = element.if_contains("pairing"); pairing && pairing->is_object()) {
        json::value pairing_record = *pairing;
        auto code = co_await approver_pairing_code(core, scope, id, std::move(pairing_record));
        // A code that can't be worked out leaves null for this member; the rest of the list still
        // goes out.
        if (code) {
          pairing_code = code->code;
        }
      }
      members.push_back(json::object{
          {"id", taken(element, "id")},
          {"userId", taken(element, "userId")},
          {"email", taken(element, "email")},
          {"name", taken(element, "name")},
          {"roleId", taken(element, "roleId")},
          {"status", taken(element, "status")},
          {"pairingCode", std::move(pairing_code)},
          {"devices", device_count(element)},
          {"devicesToConfirm", devices_to_confirm(proofs, *record, taken(element, "id"))},
          {"lastSeenAt", taken(element, "lastSeenAt")},
          {"isMe", is_me}});
    }
  }
  co_return members;
}

RpcResult team_roles(Core& core, const RequestScope& scope) {
  auto record = current_workspace(core, scope);
  // These pointers lead into the workspace copy, which `record` keeps alive until the function
  // returns.
  std::vector<const RoleRec*> roles;
  for (const auto& role : record->roles) {
    roles.push_back(&role);
  }
  // Built-in roles come first, then the others by name regardless of case. Roles whose names
  // compare equal keep their stored order.
  std::stable_sort(roles.begin(), roles.end(), [](const RoleRec* a, const RoleRec* b) {
    if (a->builtin != b->builtin) {
      return a->builtin;
    }
    return engines::to_lower_full(a->name) < engines::to_lower_full(b->name);
  });
  json::array listed;
  for (const RoleRec* role : roles) {
    json::object access;
    for (const auto& env : record->envs) {
      // A built-in role has write access in every environment, whatever its map says. For another
      // role a missing entry means none: with only "dev" in its map, "prod" is listed as none.
      Access level = Access::write;
      if (!role->builtin) {
        auto found = role->access.find(env.id);
        level = found == role->access.end() ? Access::none : found->second;
      }
      access[env.id] = access_label(level);
    }
    listed.push_back(json::object{{"id", role->id},
                                  {"name", role->name},
                                  {"builtin", role->builtin},
                                  {"export", role->builtin || role->can_export},
                                  {"access", std::move(access)}});
  }
  return listed;
}

// Sets one member's role in the stored policy and returns the whole policy as it was, so a caller
// can restore it with save_policy. With no stored policy it writes nothing and returns none, which
// tells the caller there is nothing to restore.
std::optional<Trusted> confirm_member_role(Core& core, std::string_view workspace_id,
                                           std::string_view member_id, std::string_view role_id) {
  auto previous = load_policy(core, workspace_id);
  if (!previous) {
    return std::nullopt;
  }
  Trusted changed = *previous;
  changed.doc.members[std::string(member_id)] = std::string(role_id);
  save_policy(core, workspace_id, changed);
  return previous;
}

awaitable<RpcResult> team_set_role(std::shared_ptr<Core> core, RequestScope scope,
                                   std::string member_id, std::string role_id) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::string id = current_workspace_id(*core, scope);
  // Verification comes first because the next step edits and saves the stored policy.
  if (auto policy = co_await verified_policy(core, id); !policy) {
    co_return std::unexpected(policy.error());
  }
  const auto previous = confirm_member_role(*core, id, member_id, role_id);
  CloudRequest request{"PATCH", workspace_path(id) + "/members/" + url_encode(member_id),
                       json::value(json::object{{"roleId", role_id}})};
  auto changed = co_await cloud_call_json(core, scope, std::move(request));
  if (!changed) {
    // The request failed, so the role noted above is taken back; otherwise this computer would
    // hold a role the cloud did not record.
    if (previous) {
      save_policy(*core, id, *previous);
    }
    co_return std::unexpected(changed.error());
  }
  (void)co_await team_sync(core, scope, true);
  co_return std::move(*changed);
}

awaitable<RpcResult> team_role_save(std::shared_ptr<Core> core, RequestScope scope,
                                    json::value role) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::string workspace_id = current_workspace_id(*core, scope);
  const auto* given = role.if_object();
  const json::value* name_value = given ? given->if_contains("name") : nullptr;
  const std::string name = name_value ? trimmed_text(*name_value).value_or("") : "";
  // This also turns away a role that is not an object, since its name is then empty. Below this
  // point `given` is never null.
  if (name.empty()) {
    co_return std::unexpected(bilingual_error("bad_request", "角色名不能为空", "The role needs a name"));
  }
  const json::value* id_value = given->if_contains("id");
  // Without a text id this is a new role and gets a new id. A given id that matches no stored role
  // also creates one, under that id.
  const std::string id =
      id_value && id_value->is_string() ? std::string(id_value->get_string()) : new_id();
  // A copy rather than a pointer, because the workspace copy is released at the end of the block
  // while the version is still needed after the co_await.
  std::optional<RoleRec> existing;
  {
    const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
    for (const RoleRec& stored : workspace->roles) {
      if (stored.id == id) {
        existing = stored;
      }
    }
  }
  if (existing && existing->builtin) {
    co_return std::unexpected(bilingual_error("forbidden", "内置的 Admin 角色不能修改",
                                              "The built-in Admin role can't be changed"));
  }
  // Fields the caller leaves out keep their stored values; a new role starts with no access and no
  // export.
  AccessMap access = existing ? existing->access : AccessMap{};
  if (const auto* levels = given->if_contains("access"); levels && levels->is_object()) {
    // A given access map replaces the stored one as a whole. If "dev" and "prod" were stored and
    // only "dev" is given, "prod" is dropped.
    access.clear();
    for (const auto& [env_id, level] : levels->get_object()) {
      // A level that is not text counts as none, so malformed input never grants access.
      access[std::string(env_id)] =
          level.is_string() ? parse_access(level.get_string()) : Access::none;
    }
  }
  bool can_export = existing ? existing->can_export : false;
  if (const auto* flag = given->if_contains("export"); flag && flag->is_bool()) {
    can_export = flag->get_bool();
  }
  if (auto policy = co_await verified_policy(core, workspace_id); !policy) {
    co_return std::unexpected(policy.error());
  }
  // Loaded after the verification, which may wait, and kept unchanged as the copy to restore if
  // the cloud refuses.
  const auto kept = load_policy(*core, workspace_id);
  if (kept) {
    Trusted changed = *kept;
    PolicyRole entry;
    entry.export_data = can_export;
    entry.access = std::map<std::string, Access>{};
    for (const auto& [env_id, level] : access) {
      // The policy entry leaves out environments with no access, so an absent one and an explicit
      // none are stored alike.
      if (level != Access::none) {
        (*entry.access)[env_id] = level;
      }
    }
    changed.doc.roles[id] = std::move(entry);
    save_policy(*core, workspace_id, changed);
  }
  // baseVersion is the version this edit started from: 4 for a stored role at version 4, 0 for a
  // new one.
  json::object body{{"name", name},
                    {"export", can_export},
                    {"access", access_map_json(access)},
                    {"baseVersion", existing ? existing->version : 0}};
  CloudRequest request{"PUT", workspace_path(workspace_id) + "/roles/" + url_encode(id),
                       json::value(std::move(body))};
  auto saved = co_await cloud_call_json(core, scope, std::move(request));
  if (!saved) {
    // Puts back the whole earlier policy, which also removes the entry of a role that was only
    // being created.
    if (kept) {
      save_policy(*core, workspace_id, *kept);
    }
    co_return std::unexpected(saved.error());
  }
  (void)co_await team_sync(core, scope, true);
  // The answer comes from the synced workspace, in the same shape team_roles gives. It is null
  // when the role is not in that list, for example because the sync failed for a new role.
  auto listed = team_roles(*core, scope);
  if (listed && listed->is_array()) {
    for (const auto& entry : listed->get_array()) {
      if (cloud_text(entry, "id") == id) {
        co_return entry;
      }
    }
  }
  co_return json::value(nullptr);
}

// Unlike a save, this does not edit the stored policy itself; the local copy is refreshed only by
// the sync after the cloud has deleted the role.
awaitable<RpcResult> team_role_delete(std::shared_ptr<Core> core, RequestScope scope,
                                      std::string role_id) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::string id = current_workspace_id(*core, scope);
  CloudRequest request{"DELETE", workspace_path(id) + "/roles/" + url_encode(role_id),
                       std::nullopt};
  auto deleted = co_await cloud_call_json(core, scope, std::move(request));
  if (!deleted) {
    co_return std::unexpected(deleted.error());
  }
  (void)co_await team_sync(core, scope, true);
  co_return json::object{};
}

awaitable<RpcResult> team_settings_save(std::shared_ptr<Core> core, RequestScope scope,
                                        json::value settings) {
  std::string id;
  json::object merged;
  {
    auto record = current_workspace(*core, scope);
    if (!record->team) {
      co_return std::unexpected(bilingual_error("bad_request", "个人工作区没有团队设置",
                                                "Personal workspaces have no team settings"));
    }
    if (!record->me.is_admin) {
      co_return std::unexpected(
          bilingual_error("forbidden", "只有 Admin 可以修改团队设置", "Only Admins can change team settings"));
    }
    id = record->id;
    // The current settings are the base and the given keys are laid over them, so a caller may
    // send just the ones it changes. Input that is not an object changes nothing, and the current
    // settings are sent again.
    merged = team_settings_json(record->settings);
  }
  if (settings.is_object()) {
    for (const auto& [key, value] : settings.get_object()) {
      merged[key] = value;
    }
  }
  // The merged result is checked as a whole, and the parsed form is what gets sent, so invalid
  // values stop here before any request.
  auto parsed = team_settings_from_json(merged);
  if (!parsed) {
    co_return std::unexpected(invalid_data(parsed.error()));
  }
  CloudRequest request{"PUT", workspace_path(id) + "/settings",
                       json::value(team_settings_json(*parsed))};
  auto saved = co_await cloud_call_json(core, scope, std::move(request));
  if (!saved) {
    co_return std::unexpected(saved.error());
  }
  (void)co_await team_sync(core, scope, true);
  // Read again after the sync rather than returned from `parsed`, so the caller sees what this
  // computer now holds.
  co_return team_settings_json(current_workspace(*core, scope)->settings);
}

awaitable<RpcResult> team_leave(std::shared_ptr<Core> core, RequestScope scope,
                                std::optional<std::string> workspace_id) {
  // A missing or empty id means the current workspace.
  const std::string id = workspace_id && !workspace_id->empty()
                             ? *workspace_id
                             : current_workspace_id(*core, scope);
  if (is_personal_id(id)) {
    co_return std::unexpected(
        bilingual_error("bad_request", "个人工作区不能离开", "You can't leave the personal workspace"));
  }
  CloudRequest request{"DELETE", workspace_path(id) + "/members/me", std::nullopt};
  auto left = co_await cloud_call_json(core, scope.in_workspace(id), std::move(request));
  if (!left) {
    co_return std::unexpected(left.error());
  }
  // The workspace is dropped here only once the cloud has accepted the departure; a failed request
  // leaves it in place. The event follows, so listeners that reload find it already gone.
  workspace_gone(*core, id);
  core->events->send_event("workspaces", json::object{{"left", id}}, std::nullopt);
  co_return json::object{};
}

} // namespace lanternix::core
