#include "core/teams/members/team_remove.hpp"

#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/sharing/sharing.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <algorithm>
#include <map>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

std::int64_t listed(const json::value& answer, std::string_view key) {
  const auto* object = answer.if_object();
  const auto* list = object ? object->if_contains(key) : nullptr;
  return list && list->is_array() ? static_cast<std::int64_t>(list->get_array().size()) : 0;
}

// The confirmed role policy names the member's role as the built-in Admin role.
bool admin_in_confirmed_policy(Core& core, const std::string& workspace_id,
                               const std::string& member_id) {
  auto trusted = load_policy(core, workspace_id);
  const PolicyRole* role = trusted ? find_role(trusted->doc, member_id) : nullptr;
  return role && role->builtin;
}

// This computer's own records say the member could hold keys: a key of theirs confirmed here, or
// a role that held the master key. The cloud's member status alone never spares a rotation.
bool could_hold_keys(Core& core, const std::string& workspace_id, const std::string& member_id) {
  const auto bound = kv_string_map(core.store, "keymember:" + workspace_id)
                         .value_or(std::map<std::string, std::string>{});
  return std::any_of(bound.begin(), bound.end(),
                     [&](const auto& binding) { return binding.second == member_id; }) ||
         admin_in_confirmed_policy(core, workspace_id, member_id);
}

// The objects of mine whose keys went to the member's devices, each with the newest epoch held
// here: only keys newer than any this computer holds now turn it.
std::map<std::string, std::int64_t> objects_seen_by(Core& core, const std::string& workspace_id,
                                                    const std::string& member_id) {
  std::map<std::string, std::int64_t> seen;
  for (const auto& [object_id, entry] : load_shared_to(core, workspace_id)) {
    const bool device = std::any_of(entry.devices.begin(), entry.devices.end(),
                                    [&](const auto& pair) { return pair.second == member_id; });
    if (device || entry.members.contains(member_id)) {
      auto held = key_max_epoch(core, workspace_id, object_id, "read");
      seen[object_id] = std::max(entry.epoch, held && *held ? **held : 0);
    }
  }
  return seen;
}

std::int64_t newest_epoch_of(Core& core, const std::string& workspace_id, std::string_view slot) {
  auto epoch = key_max_epoch(core, workspace_id, "", slot);
  return epoch && *epoch ? **epoch : 0;
}

// What a removal leaves to turn: the team key, the master key when the member could ever have
// held it, and the keys of my objects the member's devices received.
void record_unturned_removal(Core& core, const std::string& workspace_id, const MemberRec& member,
                             bool rotate_master, const json::value& answer) {
  const std::string& member_id = member.id;
  UnturnedRemoval removal = load_removal(core, workspace_id).value_or(UnturnedRemoval{});
  removal.members.insert(member_id);
  removal.names[member_id] = member.name && !member.name->empty() ? *member.name : member.email;
  removal.team_epoch = newest_epoch_of(core, workspace_id, "team");
  if (rotate_master) {
    removal.master_epoch = newest_epoch_of(core, workspace_id, "master");
  }
  for (const auto& [object_id, epoch] : objects_seen_by(core, workspace_id, member_id)) {
    auto [at, fresh] = removal.objects.emplace(object_id, epoch);
    if (!fresh) {
      at->second = std::max(at->second, epoch);
    }
  }
  removal.transferred = listed(answer, "transferred");
  removal.deleted = listed(answer, "deleted");
  save_removal(core, workspace_id, removal);
}

// Objects that are gone (deleted, or no longer mine) can never turn, and nothing seals them.
void drop_gone_objects(Core& core, const RequestScope& scope, const std::string& workspace_id) {
  auto removal = load_removal(core, workspace_id);
  if (!removal) {
    return;
  }
  const auto workspace = current_workspace(core, scope);
  std::erase_if(removal->objects, [&](const auto& entry) {
    const WsObject* object = find_object(*workspace, entry.first);
    return !object || !owns_object(*workspace, *object);
  });
  save_removal(core, workspace_id, *removal);
  forget_removal_if_turned(core, workspace_id);
}

} // namespace

awaitable<RpcResult> team_remove_member(std::shared_ptr<Core> core, RequestScope scope,
                                        std::string member_id, bool cancel) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  std::string workspace_id;
  bool was_active = false;
  bool rotate_master = false;
  MemberRec leaving{member_id};
  {
    const auto workspace = current_workspace(*core, scope);
    workspace_id = workspace->id;
    if (const MemberRec* member = find_member(*workspace, member_id)) {
      leaving = *member;
      was_active = member->status == "active";
      for (const RoleRec& role : workspace->roles) {
        rotate_master = rotate_master || (role.id == member->role_id && role.builtin);
      }
    }
  }
  was_active = was_active || could_hold_keys(*core, workspace_id, member_id) ||
               !objects_seen_by(*core, workspace_id, member_id).empty();
  RequestScope here = scope.in_workspace(workspace_id);
  // A removal whose keys did not turn is taken up again where it stopped: the member is already
  // gone at the cloud.
  const auto unfinished = load_removal(*core, workspace_id);
  const bool retry = unfinished && unfinished->members.contains(member_id);
  std::int64_t transferred = 0;
  std::int64_t deleted = 0;
  if (retry) {
    was_active = true;
    rotate_master = !master_key_turned(*core, workspace_id, *unfinished);
    transferred = unfinished->transferred;
    deleted = unfinished->deleted;
  } else {
    rotate_master = rotate_master || admin_in_confirmed_policy(*core, workspace_id, member_id) ||
                    (was_active && could_hold_master(*core, workspace_id, member_id));
    CloudRequest removal{"DELETE",
                         "/v1/workspaces/" + url_encode(workspace_id) + "/members/" +
                             url_encode(member_id),
                         std::nullopt};
    auto removed = co_await cloud_call_json(core, here, std::move(removal));
    if (!removed) {
      co_return std::unexpected(removed.error());
    }
    transferred = listed(*removed, "transferred");
    deleted = listed(*removed, "deleted");
    // From here the member's devices get no key from this computer, whatever the cloud's member
    // lists say later: not the new team key, not the object keys the housekeeping re-seals.
    record_removed_member(*core, workspace_id, leaving);
    if (was_active) {
      record_unturned_removal(*core, workspace_id, leaving, rotate_master, *removed);
    }
  }
  open_rekey_window();
  (void)co_await team_sync(core, here, true);
  Rpc<RekeyOutcome> outcome = RekeyOutcome{};
  const auto pending = load_removal(*core, workspace_id);
  const bool keys_turned = !pending || (team_key_turned(*core, workspace_id, *pending) &&
                                        master_key_turned(*core, workspace_id, *pending));
  if (was_active && (!retry || !keys_turned)) {
    outcome = co_await rekey_team(core, here, rotate_master);
  }
  // The connections the member could use get new keys in the sharing housekeeping; its notices
  // land in the window.
  co_await share_reseal(core, here);
  json::array items = take_rekey_window();
  if (!outcome) {
    if (outcome.error().code == "conflict") {
      co_return std::unexpected(removal_unfinished(*core, *current_workspace(*core, here)));
    }
    co_return std::unexpected(outcome.error());
  }
  drop_gone_objects(*core, here, workspace_id);
  // The member may still open a connection whose new keys the cloud refused: not done yet.
  if (!unturned_objects(*core, workspace_id).empty()) {
    co_return std::unexpected(removal_unfinished(*core, *current_workspace(*core, here)));
  }
  json::array rotated_envs;
  json::array change_passwords;
  auto field = [](const json::value& item, std::string_view key) {
    const auto* value = item.is_object() ? item.get_object().if_contains(key) : nullptr;
    return value ? *value : json::value(nullptr);
  };
  for (const auto& item : items) {
    const json::value name = field(item, "name");
    rotated_envs.push_back(name.is_string() ? name : json::value(""));
    json::object entry{{"envName", field(item, "envName")},
                       {"connName", name},
                       {"kind", field(item, "kind")},
                       {"members", field(item, "members")},
                       {"transferredFrom", field(item, "transferredFrom")}};
    if (field(item, "shareAgain") == json::value(true)) {
      entry["shareAgain"] = true;
    }
    change_passwords.push_back(std::move(entry));
  }
  if (cancel) {
    if (!items.empty()) {
      emit_rekey(*core, here, std::move(items),
                 pick_text("成员已移除：TA 能用这些连接，请到数据库里改这些账号的密码",
                           "Member removed: they could use these connections — change those "
                           "accounts' passwords in the databases"));
    }
    co_return json::object{};
  }
  json::value code = outcome->new_recovery_code ? json::value(*outcome->new_recovery_code)
                                                : json::value(nullptr);
  co_return json::object{{"rotatedEnvs", std::move(rotated_envs)},
                         {"changePasswordsIn", std::move(change_passwords)},
                         {"newRecoveryCode", std::move(code)},
                         {"transferred", transferred},
                         {"deleted", deleted}};
}

} // namespace lanternix::core
