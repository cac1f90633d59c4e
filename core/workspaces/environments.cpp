/*
 * Saves, deletes and reorders the environments of the current workspace, and gives custom roles
 * their access to a new team environment. Each handler first checks for a config admin, then
 * changes the cloud if the workspace is a team's, then the local store, and last reloads the
 * workspace. The version the cloud answers is stored with the environment and goes out as
 * `baseVersion` with its next change. Role grants run after a new environment is saved and
 * reloaded, and their failure does not undo the save.
 */
#include "core/workspaces/environments.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/store/kv.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::string env_path(std::string_view workspace_id, std::string_view env_id) {
  return "/v1/workspaces/" + url_encode(workspace_id) + "/envs/" + url_encode(env_id);
}

// The version the cloud stored the environment under.
boost::asio::awaitable<Rpc<std::int64_t>> put_env_to_cloud(std::shared_ptr<Core> core,
                                                           RequestScope scope,
                                                           std::string workspace_id, EnvRec env) {
  // The whole environment is sent, not just the changed fields. `baseVersion` is the version this
  // edit started from, which lets the cloud answer "conflict" if someone else got there first.
  json::object body{{"name", env.name},
                    {"protected", env.is_protected},
                    {"requireTls", env.require_tls},
                    {"aiPolicy", env.ai_policy},
                    {"order", env.order},
                    {"baseVersion", env.version}};
  CloudRequest request{"PUT", env_path(workspace_id, env.id), body};
  auto reply = co_await cloud_change(core, scope, std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return version_after(*reply, env.version);
}

// Takes integers only: a string, a null or 1.0 (a double in JSON) gives nothing, and the
// environment then keeps the order it already has.
std::optional<std::int64_t> order_of(const json::value& value) {
  if (value.is_int64()) {
    return value.get_int64();
  }
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

// Applies the request's fields to the environment (a copy of the stored one, or a new one).
Rpc<void> apply_env_request(EnvRec& env, const json::value& request, std::string name,
                            bool is_new) {
  env.name = std::move(name);
  // A refusal can leave `env` partly changed, with the new name already in it, so the caller must
  // throw the record away and store nothing.
  if (auto applied = apply_env_guards(env, request, is_new); !applied) {
    return applied;
  }
  if (auto order = order_of(param(request, "order"))) {
    env.order = *order;
  }
  return {};
}

// "{name} ({count})" for each owner the cloud names.
std::vector<std::string> owner_labels(const json::value& data, const Workspace& workspace) {
  std::vector<std::string> labels;
  const json::value& owners = param(data, "owners");
  if (!owners.is_array()) {
    return labels;
  }
  for (const json::value& entry : owners.get_array()) {
    // Stays empty when the entry has no `memberId`, and is then shown as "?". A member labelled
    // "Ann" with a count of 3 gives "Ann (3)".
    std::optional<std::string> label;
    if (auto member_id = json_text_member(entry, "memberId")) {
      label = member_label(workspace, *member_id);
    }
    labels.push_back(
        fmt::format("{} ({})", label.value_or("?"), base::to_json_text(param(entry, "count"))));
  }
  return labels;
}

RpcError env_in_use(const RpcError& cloud, const EnvRec& env, const Workspace& workspace) {
  // Used twice: first read for the labels, then moved into the new error so that the caller still
  // gets the cloud's own data. The labels must therefore be built before the move.
  json::value data = cloud.data ? *cloud.data : json::value(nullptr);
  std::vector<std::string> labels = owner_labels(data, workspace);
  std::string joined = fmt::format("{}", fmt::join(labels, ", "));
  RpcError error = bilingual_error(
      "env_in_use", "{} 里还有其他成员自己的连接或隧道：{}。请他们先移走或删除，再删除这个环境",
      "{} still holds other members' own connections or tunnels: {}. Ask them to move or "
      "delete those first",
      {env.name, joined});
  return error_with_data(std::move(error), std::move(data));
}

std::string policy_key(std::string_view workspace_id) {
  return "policy:" + std::string(workspace_id);
}

// Puts the role's new accesses into the confirmed role policy under its epoch and answers the
// stored text it replaced, to be put back when the cloud refuses the role; nothing when there is
// no confirmed policy to change.
std::optional<std::string> policy_put_role(Core& core, std::string_view workspace_id,
                                           const RoleRec& role, const AccessMap& access) {
  // The text is kept exactly as stored, so a refused role can be undone by writing it back without
  // encoding it again.
  auto before = kv_text(core.store, policy_key(workspace_id));
  if (!before) {
    return std::nullopt;
  }
  auto trusted = read_trusted(*before);
  if (!trusted) {
    return std::nullopt;
  }
  // The role's entry is built from nothing and replaces the old one whole, so `access` has to be
  // the role's full map. Levels of none are left out: {a: write, b: none} is stored as a alone.
  // The map is created even if it ends up empty.
  PolicyRole entry;
  entry.export_data = role.can_export;
  entry.access.emplace();
  for (const auto& [env_id, level] : access) {
    if (level != Access::none) {
      entry.access->emplace(env_id, level);
    }
  }
  trusted->doc.roles.insert_or_assign(role.id, std::move(entry));
  // Answering nothing after a failed write tells `grant_roles` that there is no replaced text to
  // put back.
  if (!kv_set_value(core.store, policy_key(workspace_id), trusted_json(*trusted))) {
    return std::nullopt;
  }
  return before;
}

// Gives each role that the rule grants something its access to the new team environment, at the
// cloud and in the confirmed policy. A refused role stays without access and its policy entry is
// put back; the environment itself is saved whatever happens here.
boost::asio::awaitable<void> grant_roles(std::shared_ptr<Core> core, RequestScope scope,
                                         std::string env_id) {
  if (const auto* verify = core->workspaces.links.verify_policy.get()) {
    co_await (*verify)(core, scope);
  }
  // Fetched after the wait above, so the loop works on the workspace as it stands once the policy
  // check is over. The environment is looked up by id for the same reason and may be gone by now.
  auto workspace = current_workspace(*core, scope);
  const EnvRec* env = find_env(*workspace, env_id);
  if (!env) {
    co_return;
  }
  for (const RoleRec& role : workspace->roles) {
    // Built-in roles are passed over, since only custom roles get their access through this path.
    Access granted = role.builtin ? Access::none : role_access_for_new_env(*workspace, role, *env);
    if (granted == Access::none) {
      continue;
    }
    // Starts from a copy of everything the role already has, because both the policy entry and the
    // request carry the full map; sending the new environment alone would leave the other accesses
    // out.
    AccessMap access = role.access;
    access.insert_or_assign(env->id, granted);
    // Has to run before the request, as it both puts the new entry in place and yields the text
    // needed to undo it.
    auto before = policy_put_role(*core, workspace->id, role, access);
    json::object body{{"name", role.name},
                      {"export", role.can_export},
                      {"access", access_map_json(access)},
                      {"baseVersion", role.version}};
    CloudRequest request{
        "PUT", "/v1/workspaces/" + url_encode(workspace->id) + "/roles/" + url_encode(role.id),
        std::move(body)};
    // Calls the cloud directly rather than through `cloud_change`, so a conflict on one role does
    // not start a pull in the middle of the loop; `env_save` makes a single pull after all roles.
    RpcResult reply = co_await cloud_call_json(core, scope, std::move(request));
    // `before` is read anew for each role, so it already holds the entries of roles accepted
    // earlier in the loop, and writing it back leaves those in place.
    if (!reply && before) {
      (void)kv_set_text(core->store, policy_key(workspace->id), *before);
    }
  }
}

} // namespace

Rpc<void> apply_env_guards(EnvRec& env, const json::value& request, bool is_new) {
  // Anything but a boolean leaves the flag as it was, so a request may name only the fields it
  // changes.
  if (const json::value& flag = param(request, "protected"); flag.is_bool()) {
    env.is_protected = flag.get_bool();
  }
  // Must come after the protection flag is applied and before the requested policy is read. A new
  // environment with only `protected` true gets "schema"; one that also asks for "full" gets
  // "full" further down. An existing environment that becomes protected keeps the policy it had.
  if (is_new && env.is_protected && param(request, "aiPolicy").is_null()) {
    env.ai_policy = "schema";
  }
  if (const json::value& flag = param(request, "requireTls"); flag.is_bool()) {
    env.require_tls = flag.get_bool();
  }
  if (const json::value& policy = param(request, "aiPolicy"); policy.is_string()) {
    std::string_view text = policy.get_string();
    if (text != "full" && text != "schema" && text != "off") {
      return std::unexpected(bilingual_error("bad_request", "未知的 AI 策略", "Unknown AI policy"));
    }
    env.ai_policy = text;
  }
  return {};
}

Access role_access_for_new_env(const Workspace& workspace, const RoleRec& role, const EnvRec& env) {
  // An entry counts as decided even if its level is none, so a role that was shut out on purpose
  // is not let in again.
  if (role.access.contains(env.id)) {
    return Access::none;
  }
  // A missing entry reads as none. A role without access to any environment of the same protection
  // therefore agrees with itself on none and gets nothing; its name is not looked at.
  auto access_to = [&role](const EnvRec& other) {
    auto entry = role.access.find(other.id);
    return entry == role.access.end() ? Access::none : entry->second;
  };
  std::optional<Access> alike;
  bool all_equal = true;
  for (const EnvRec& other : workspace.envs) {
    // The new environment is already in the list when `grant_roles` asks, so it has to be skipped
    // or its own missing entry would count as a none.
    if (other.id == env.id || other.is_protected != env.is_protected) {
      continue;
    }
    Access level = access_to(other);
    // Each level is compared with the one before it, and one difference settles the matter for
    // good. Read, read gives read; write, read, read sets `all_equal` to false at the second and
    // it stays so, which leads on to the name.
    if (alike && *alike != level) {
      all_equal = false;
    }
    alike = level;
  }
  if (alike && all_equal) {
    return *alike;
  }
  // Reached when there is no environment to compare with or their levels differ. The whole name
  // has to match: "Developer" does, "Senior developer" does not.
  std::string name = engines::to_lower_full(role.name);
  if (name == "developer" || name == "开发") {
    return env.is_protected ? Access::read : Access::write;
  }
  if (name == "read-only" || name == "readonly" || name == "只读") {
    return Access::read;
  }
  return Access::none;
}

boost::asio::awaitable<RpcResult> env_save(std::shared_ptr<Core> core, RequestScope scope,
                                           json::value params) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const json::value& request = param(params, "env");
  auto name = trimmed_text(param(request, "name"));
  if (!name) {
    co_return std::unexpected(
        bilingual_error("bad_request", "环境名不能为空", "The environment needs a name"));
  }
  auto workspace = current_workspace(*core, scope);
  auto requested_id = param_text_opt(request, "id");
  // An id that matches no environment is treated like a missing one: a new environment is made
  // under a fresh id.
  const EnvRec* existing = requested_id ? find_env(*workspace, *requested_id) : nullptr;
  for (const EnvRec& other : workspace->envs) {
    // Comparing addresses leaves out the environment being edited, so saving it under its present
    // name is no duplicate. For a new one `existing` is null and every environment is checked.
    if (&other != existing && other.name == *name) {
      co_return std::unexpected(bilingual_error("bad_request", "已经有同名的环境",
                                                "An environment with this name already exists"));
    }
  }
  EnvRec env;
  if (existing) {
    env = *existing;
  } else {
    env.id = new_id();
    // New environments go to the end: orders 1 and 4 give 5, and the first environment of a
    // workspace gets 1. An integer `order` in the request replaces this below.
    std::int64_t highest = 0;
    for (const EnvRec& other : workspace->envs) {
      highest = std::max(highest, other.order);
    }
    env.order = highest + 1;
  }
  // Runs before any key is made or the cloud is called, so a bad policy stops the save with
  // nothing changed anywhere.
  if (auto applied = apply_env_request(env, request, std::move(*name), !existing); !applied) {
    co_return std::unexpected(applied.error());
  }
  if (!workspace->team) {
    // The keys come before the record, so a failure here does not leave a stored Personal
    // environment without them.
    if (auto keys = ensure_env_keys(*core, workspace->id, env.id); !keys) {
      co_return std::unexpected(keys.error());
    }
  } else {
    // If the cloud refuses, the handler ends here and the local record stays as it was.
    auto version = co_await put_env_to_cloud(core, scope, workspace->id, env);
    if (!version) {
      co_return std::unexpected(version.error());
    }
    env.version = *version;
  }
  if (auto stored = upsert_env(core->store, workspace->id, env); !stored) {
    co_return std::unexpected(stored.error());
  }
  // Must come before `grant_roles`, which finds the new environment by its id in the current
  // workspace.
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  if (workspace->team && !existing) {
    co_await grant_roles(core, scope, env.id);
    // `grant_roles` does not write the new accesses into the local role records, so the pull has
    // to follow it to bring them in.
    co_await team_sync_quietly(core, scope);
  }
  co_return json::object{{"id", env.id},
                         {"name", env.name},
                         {"protected", env.is_protected},
                         {"requireTls", env.require_tls},
                         {"aiPolicy", env.ai_policy},
                         {"order", env.order},
                         {"access", "write"},
                         {"tunnels", json::array{}},
                         {"connections", json::array{}}};
}

boost::asio::awaitable<RpcResult> env_delete(std::shared_ptr<Core> core, RequestScope scope,
                                             std::string id) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  auto workspace = current_workspace(*core, scope);
  const EnvRec* env = find_env(*workspace, id);
  if (!env) {
    co_return std::unexpected(
        bilingual_error("not_found", "没有这个环境", "Environment not found"));
  }
  if (workspace->team) {
    // The request has no body, so the base version travels in the query string.
    std::string path = env_path(workspace->id, id) + "?baseVersion=" + std::to_string(env->version);
    CloudRequest request{"DELETE", path, std::nullopt};
    auto reply = co_await cloud_change(core, scope, std::move(request));
    if (!reply) {
      // Only this error is rewritten, to name the members who still own something here; the others
      // pass through as the cloud gave them.
      if (reply.error().code == "env_in_use") {
        co_return std::unexpected(env_in_use(reply.error(), *env, *workspace));
      }
      co_return std::unexpected(reply.error());
    }
  }
  {
    // The surrounding block releases the store lock before the reload, which would otherwise run
    // with it held.
    auto locked = core->store.lock();
    auto envs =
        locked->execute("UPDATE envs SET deleted = 1 WHERE ws = ? AND id = ?", workspace->id, id);
    if (!envs) {
      co_return std::unexpected(store_error(envs.error().message));
    }
    // The objects are only marked as deleted, like the environment; their rows stay in the table.
    auto objects = locked->execute("UPDATE objects SET deleted = 1 WHERE ws = ? AND env_id = ?",
                                   workspace->id, id);
    if (!objects) {
      co_return std::unexpected(store_error(objects.error().message));
    }
  }
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  co_return json::object{};
}

boost::asio::awaitable<RpcResult> env_reorder(std::shared_ptr<Core> core, RequestScope scope,
                                              std::vector<std::string> ids) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  auto workspace = current_workspace(*core, scope);
  // A working copy that takes up each new order and version, so an id listed twice is sent the
  // second time with the version its first change received.
  std::vector<EnvRec> envs = workspace->envs;
  std::int64_t position = 0;
  for (const std::string& id : ids) {
    // The position is used up before the lookup: for [a, x, b] with x unknown, a gets 0 and b gets
    // 2.
    std::int64_t order = position++;
    auto env = std::find_if(envs.begin(), envs.end(), [&](const EnvRec& e) { return e.id == id; });
    // An environment already in its place is skipped, which saves a cloud call and leaves its
    // version alone.
    if (env == envs.end() || env->order == order) {
      continue;
    }
    env->order = order;
    if (workspace->team) {
      auto version = co_await put_env_to_cloud(core, scope, workspace->id, *env);
      if (!version) {
        co_return std::unexpected(version.error());
      }
      env->version = *version;
    }
    // Each environment is stored right after its own cloud call, so those already accepted keep
    // their new order and version locally if a later one is refused.
    if (auto stored = upsert_env(core->store, workspace->id, *env); !stored) {
      co_return std::unexpected(stored.error());
    }
  }
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  co_return json::object{};
}

} // namespace lanternix::core
