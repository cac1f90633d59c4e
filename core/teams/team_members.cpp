/*
 * Answers requests about a team's members, roles and settings, and about leaving it. Members come
 * from the cloud on each request, while roles are read from the local workspace record. Changes go
 * to the cloud first; deleting a role or saving settings then pulls the team, so the local record
 * catches up through the pull and isn't edited here. Records are read in short blocks and the
 * needed values copied out before a cloud call is awaited.
 */
#include "core/teams/team_members.hpp"

#include "core/core.hpp"
#include "core/teams/account.hpp"
#include "core/teams/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cctype>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Encoding keeps an id with a slash or other reserved character within one path segment.
std::string workspace_path(std::string_view workspace_id) {
  return "/v1/workspaces/" + url_encode(workspace_id);
}

// A missing key becomes null, so a member row has the same keys whatever the cloud left out.
json::value taken(const json::object& element, std::string_view key) {
  const auto* value = element.if_contains(key);
  return value ? *value : json::value(nullptr);
}

// Prefers the stated count and falls back to the length of the device list. A "deviceCount" of -1
// beside two devices gives 2; a stated 0 is taken as 0; with neither usable the answer is 0.
std::int64_t device_count(const json::object& element) {
  if (const auto* count = element.if_contains("deviceCount")) {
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

std::string lowered(std::string text) {
  for (char& c : text) {
    // std::tolower is undefined for negative values, which a plain char holding a UTF-8 byte can
    // be, hence the cast to unsigned char first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

} // namespace

awaitable<RpcResult> team_members(std::shared_ptr<Core> core, RequestScope scope) {
  std::string id;
  {
    auto record = current_workspace(*core, scope);
    // A personal workspace has no members to ask for, so it gets an empty list without a cloud
    // call.
    if (!record->team) {
      co_return json::array{};
    }
    id = record->id;
  }
  CloudRequest request{"GET", workspace_path(id) + "/members", std::nullopt};
  // The call is bound to the id read above, not to whichever workspace is current by the time it
  // runs.
  auto reply = co_await cloud_call_json(core, scope.in_workspace(id), std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  const auto account = load_account(*core);
  const std::string my_email = account ? account->email : "";
  json::array members;
  // A successful reply that isn't an array gives an empty member list, not an error.
  if (reply->is_array()) {
    for (const auto& item : reply->get_array()) {
      const json::object empty;
      // An entry that isn't an object still yields a row, with nulls and 0 devices, so the number
      // of rows matches the reply. The empty object is a named local because the reference may
      // bind to it.
      const json::object& element = item.is_object() ? item.get_object() : empty;
      const auto* email = element.if_contains("email");
      // The comparison is exact, including letter case, and an entry without a text email is not
      // marked as the user.
      const bool is_me = email && email->is_string() && email->get_string() == my_email;
      members.push_back(json::object{{"id", taken(element, "id")},
                                     {"userId", taken(element, "userId")},
                                     {"email", taken(element, "email")},
                                     {"name", taken(element, "name")},
                                     {"roleId", taken(element, "roleId")},
                                     {"status", taken(element, "status")},
                                     {"pairingCode", nullptr},
                                     {"devices", device_count(element)},
                                     {"lastSeenAt", taken(element, "lastSeenAt")},
                                     {"isMe", is_me}});
    }
  }
  co_return members;
}

RpcResult team_roles(Core& core, const RequestScope& scope) {
  auto record = current_workspace(core, scope);
  // The pointers refer into the record, so it has to stay held until the answer is built. Sorting
  // them leaves the record's own role order untouched.
  std::vector<const RoleRec*> roles;
  for (const auto& role : record->roles) {
    roles.push_back(&role);
  }
  // Built-in roles come first, then names without regard to ASCII case; equal names keep their
  // stored order. A custom "beta", a custom "Alpha" and a built-in "Viewer" come out as Viewer,
  // Alpha, beta.
  std::stable_sort(roles.begin(), roles.end(), [](const RoleRec* a, const RoleRec* b) {
    if (a->builtin != b->builtin) {
      return a->builtin;
    }
    return lowered(a->name) < lowered(b->name);
  });
  json::array listed;
  for (const RoleRec* role : roles) {
    json::object access;
    // Walks the environments and not the role's own entries, so each environment gets a level and
    // an entry for one that is gone doesn't show.
    for (const auto& env : record->envs) {
      // Built-in roles have write access everywhere, whatever their entries say. For a custom
      // role, an environment without an entry means no access.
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

awaitable<RpcResult> team_role_delete(std::shared_ptr<Core> core, RequestScope scope,
                                      std::string role_id) {
  // Checked locally first, so someone who may not edit the configuration gets the refusal without
  // a cloud call.
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::string id = current_workspace_id(*core, scope);
  CloudRequest request{"DELETE", workspace_path(id) + "/roles/" + url_encode(role_id),
                       std::nullopt};
  // The local role list isn't touched here; the pull below brings the deletion in. Its result is
  // ignored because the cloud has already accepted the deletion.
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
    // Starts from the full current settings because the PUT sends a whole object: a key the caller
    // left out must keep its value.
    merged = team_settings_json(record->settings);
  }
  if (settings.is_object()) {
    // The merge is one level deep. Current {a:1, b:2} with a given {b:3} becomes {a:1, b:3}, but a
    // nested object replaces the earlier one whole. Input that isn't an object changes nothing,
    // and the current settings are sent again.
    for (const auto& [key, value] : settings.get_object()) {
      merged[key] = value;
    }
  }
  // Parsing the merged object rejects bad values before the cloud sees them, and the request is
  // written from the parsed form, not from the caller's raw JSON.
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
  // Read back from the local record after the pull, so the caller sees what this computer now
  // holds and not an echo of its input.
  co_return team_settings_json(current_workspace(*core, scope)->settings);
}

awaitable<RpcResult> team_leave(std::shared_ptr<Core> core, RequestScope scope,
                                std::optional<std::string> workspace_id) {
  // An empty id counts as none given, and the current workspace is meant.
  const std::string id = workspace_id && !workspace_id->empty()
                             ? *workspace_id
                             : current_workspace_id(*core, scope);
  if (is_personal_id(id)) {
    co_return std::unexpected(
        bilingual_error("bad_request", "个人工作区不能离开", "You can't leave the personal workspace"));
  }
  CloudRequest request{"DELETE", workspace_path(id) + "/members/me", std::nullopt};
  // The workspace being left need not be the current one, so the call is scoped to its id.
  auto left = co_await cloud_call_json(core, scope.in_workspace(id), std::move(request));
  if (!left) {
    co_return std::unexpected(left.error());
  }
  // Reached only once the cloud has accepted the departure; on an error the local workspace and
  // its listeners are left as they were.
  workspace_gone(*core, id);
  core->events->send_event("workspaces", json::object{{"left", id}}, std::nullopt);
  co_return json::object{};
}

} // namespace lanternix::core
