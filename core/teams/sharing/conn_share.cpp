/*
 * Lets the owner of a team connection choose who may use it, and shows who can. A change is worked
 * out as the recipients before and after under the verified policy: grants for the gains go up
 * with the new share document, and a loss is followed by new keys for the connection, its tunnel
 * or both. The order matters: sync, change under the sharing claim, housekeeping once the claim is
 * released, then an answer from a fresh copy. The info call only pairs the shares in the held copy
 * with the ceilings of the members' roles.
 */
#include "core/teams/sharing/conn_share.hpp"

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/sharing/sharing.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/sealed_target.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/tree.hpp"
#include "seal/codes.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The connection in the workspace copy, once it is a team workspace and the caller owns it.
Rpc<const WsObject*> my_team_connection(Core& core, const RequestScope& scope,
                                        const Workspace& workspace, const std::string& id) {
  if (!workspace.team) {
    return std::unexpected(bilingual_error(
        "bad_request", "个人工作区的连接不能共享：先建一个团队",
        "Connections of the Personal workspace aren't shared: create a team first"));
  }
  if (auto owner = require_object_owner(core, scope, id); !owner) {
    return std::unexpected(owner.error());
  }
  // The pointer returned leads into `workspace`, so the caller must hold that copy for as long as
  // it uses the connection.
  const WsObject* connection = find_object(workspace, id);
  if (!connection || connection->type != "connection") {
    return std::unexpected(bilingual_error("not_found", "没有这个连接", "Connection not found"));
  }
  return connection;
}

// The shares asked for: `all` and the chosen members. Levels "none" and entries that are not text
// or name the caller are dropped; anything else must be a level and an active member.
Rpc<ShareDoc> share_request(const json::value& params, const Workspace& workspace) {
  ShareDoc doc;
  const json::value& all = param(params, "all");
  // A missing or non-text `all` reads as "none". The result replaces the whole share document, so
  // a caller that leaves out `all` or a member takes that share away.
  const std::string_view all_text = all.is_string() ? std::string_view(all.get_string()) : "none";
  if (all_text == "read" || all_text == "write") {
    doc.all = parse_access(all_text);
  } else if (!all_text.empty() && all_text != "none") {
    return std::unexpected(bilingual_error("bad_request", "共享给所有人只能是只读或读写",
                                           "Sharing with everyone is read-only or read-write"));
  }
  const json::value& members = param(params, "members");
  if (!members.is_object()) {
    return doc;
  }
  for (const auto& [member_id, level] : members.get_object()) {
    // Tested before the member lookup, so "none" for someone who has left the team is dropped
    // quietly and not refused.
    if (!level.is_string() || level.get_string() == "none") {
      continue;
    }
    if (level.get_string() != "read" && level.get_string() != "write") {
      return std::unexpected(bilingual_error("bad_request", "共享只能是只读或读写",
                                             "A share is read-only or read-write"));
    }
    if (member_id == workspace.me.member_id) {
      continue;
    }
    const MemberRec* member = find_member(workspace, member_id);
    if (!member || member->status != "active") {
      return std::unexpected(bilingual_error("bad_request", "只能共享给团队里的成员",
                                             "You can only share with members of the team"));
    }
    doc.members[std::string(member_id)] = parse_access(level.get_string());
  }
  return doc;
}

// A member without an entry counts as `none`, so a new recipient compares as a rise from nothing.
Access level_in(const Recipients& recipients, const std::string& member_id) {
  auto found = recipients.find(member_id);
  return found == recipients.end() ? Access::none : found->second;
}

// The recipients whose level rose: they are the ones who need keys they do not hold yet.
Recipients raised(const Recipients& before, const Recipients& after) {
  // With {a: read, b: write} before and {a: write, b: read, c: read} after, the result is {a:
  // write, c: read}: b went down and is left out.
  Recipients out;
  for (const auto& [member_id, level] : after) {
    if (level > level_in(before, member_id)) {
      out[member_id] = level;
    }
  }
  return out;
}

// Only members with no entry left count. A drop from write to read is not reported, which suits
// the tunnel, whose read key is the only one granted here.
std::vector<std::string> missing_from(const Recipients& before, const Recipients& after) {
  std::vector<std::string> gone;
  for (const auto& [member_id, level] : before) {
    if (!after.contains(member_id)) {
      gone.push_back(member_id);
    }
  }
  return gone;
}

// None while the body is not open on this computer, and when the body has no such text.
std::optional<std::string> body_text(const WsObject& object, std::string_view key) {
  return object.read ? json_text_member(*object.read, key) : std::nullopt;
}

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The tunnel the connection was sealed through (not the one its body names), when the workspace
// holds it.
const WsObject* tunnel_of(Core& core, const Workspace& workspace, const WsObject& connection) {
  auto tunnel_id = sealed_tunnel_id(core, workspace, connection);
  const WsObject* tunnel = tunnel_id ? find_object(workspace, *tunnel_id) : nullptr;
  return tunnel && tunnel->type == "tunnel" ? tunnel : nullptr;
}

// What a change of shares did: the notices of the rotation (empty without one) and who may use
// the connection now.
struct ShareChange {
  json::array notices;
  std::vector<std::string> recipients;
};

// The grants of the connection's current keys to the members whose level rose (every new
// recipient while nobody is lowered), then of its tunnel's read key to those of them who reach
// the tunnel; a tunnel whose key is not held here gets none.
Rpc<json::array> share_grants(Core& core, const Workspace& workspace, const WsObject& connection,
                              const Recipients& granted, const seal::SecretKey& read_key,
                              const seal::SecretKey& write_key, const WsObject* tunnel,
                              const Recipients& tunnel_after) {
  auto made = grant_object_keys(core, workspace, connection, granted, connection.epoch, read_key,
                                write_key);
  if (!made) {
    return std::unexpected(made.error());
  }
  json::array grants = std::move(made->grants);
  auto tunnel_key =
      tunnel ? load_key(core, workspace.id, tunnel->id, "read", tunnel->epoch) : std::nullopt;
  if (!tunnel_key) {
    return grants;
  }
  // Only members being granted the connection now get the tunnel key. With {a, c} granted and {a,
  // b} reaching the tunnel, a alone receives it; c does not reach the tunnel and b is not in this
  // round.
  Recipients through_tunnel;
  for (const auto& [member_id, level] : tunnel_after) {
    if (granted.contains(member_id)) {
      through_tunnel[member_id] = level;
    }
  }
  // No write key is passed: using a connection through the tunnel takes the tunnel's read key
  // only, whatever level the member has on the connection.
  auto more = grant_object_keys(core, workspace, *tunnel, through_tunnel, tunnel->epoch,
                                *tunnel_key, std::nullopt);
  if (!more) {
    return std::unexpected(more.error());
  }
  for (auto& grant : more->grants) {
    grants.push_back(std::move(grant));
  }
  return grants;
}

// Everything between the owner check and the housekeeping, under the workspace's sharing claim
// so that the housekeeping of the pulls on the way leaves the keys alone meanwhile.
awaitable<Rpc<ShareChange>> change_shares(std::shared_ptr<Core> core, RequestScope scope,
                                          std::string id, json::value params) {
  // Taken before the workspace copy is read and held until this coroutine ends, over all its
  // awaits. `share_reseal` must therefore be called after this function has returned, as
  // `conn_share` does.
  const WorkspaceClaim claim = claim_sharing_run(current_workspace_id(*core, scope));
  const auto workspace = current_workspace(*core, scope);
  auto owned = my_team_connection(*core, scope, *workspace, id);
  if (!owned) {
    co_return std::unexpected(owned.error());
  }
  // `connection`, and `tunnel` further down, point into the copy held by `workspace`. They stay
  // valid over the awaits but show the state before the upload, which is why the notices look the
  // objects up again in `fresh`.
  const WsObject* connection = *owned;
  if (!connection->read) {
    co_return std::unexpected(
        bilingual_error("forbidden", "这台电脑还没有这个连接的密钥",
                        "This computer doesn't hold this connection's key yet"));
  }
  auto requested = share_request(params, *workspace);
  if (!requested) {
    co_return std::unexpected(requested.error());
  }
  const std::string workspace_id = workspace->id;
  auto policy = co_await verified_policy(core, workspace_id);
  if (!policy) {
    co_return std::unexpected(policy.error());
  }
  const ShareOverrides before{
      {id, open_share_doc(*core, *workspace, *connection).value_or(ShareDoc{})}};
  // Both documents are passed as overrides under the connection's id, so the recipients on either
  // side of the change are known before anything is sent. The tunnel is asked with the same pair,
  // because a change to this connection can alter who reaches the tunnel.
  const ShareOverrides after{{id, *requested}};
  auto recipients = [&](const WsObject& object, const ShareOverrides& doc) {
    return object_recipients(*core, *workspace, *policy, object, doc).value_or(Recipients{});
  };
  const Recipients old_map = recipients(*connection, before);
  const Recipients new_map = recipients(*connection, after);
  // Includes those who keep a lower level as well as those who lose the connection: write to read
  // is enough to need new keys.
  const std::vector<std::string> lowered = members_below_level(old_map, new_map);
  const WsObject* tunnel = tunnel_of(*core, *workspace, *connection);
  const Recipients tunnel_before = tunnel ? recipients(*tunnel, before) : Recipients{};
  const Recipients tunnel_after = tunnel ? recipients(*tunnel, after) : Recipients{};
  const std::vector<std::string> tunnel_gone = missing_from(tunnel_before, tunnel_after);

  auto read_key = load_key(*core, workspace_id, id, "read", connection->epoch);
  if (!read_key) {
    co_return std::unexpected(bilingual_error("forbidden", "这台电脑没有这个连接的密钥",
                                              "This computer doesn't hold this connection's key"));
  }
  // The write key is needed even when everyone gets read only, because the share document is
  // sealed under it.
  auto write_key = load_key(*core, workspace_id, id, "write", connection->epoch);
  if (!write_key) {
    co_return std::unexpected(
        bilingual_error("forbidden", "这台电脑没有这个连接的读写密钥",
                        "This computer doesn't hold this connection's read-write key"));
  }
  // With no one lowered, all recipients are granted again. Otherwise only the risen need the
  // present keys, as the rotation below hands new ones to the rest. From {a: write, b: read} to
  // {a: read, b: write, c: read}, a is lowered and the grants here go to b and c.
  const Recipients granted = lowered.empty() ? new_map : raised(old_map, new_map);
  auto grants = share_grants(*core, *workspace, *connection, granted, *read_key, *write_key, tunnel,
                             tunnel_after);
  if (!grants) {
    co_return std::unexpected(grants.error());
  }
  json::object upload = share_doc_json(*requested);
  // Sealed with the keys and epoch still in force, even if a rotation follows; `rekey_objects`
  // then seals the document again at the next epoch.
  upload["sealedShares"] =
      seal_share_doc(*core, *write_key, workspace_id, id, connection->epoch, *requested);
  upload["grants"] = std::move(*grants);
  // The version the recipients and grants were worked out from. If the cloud has moved on, it can
  // answer "conflict", which leads to the sync below.
  upload["baseVersion"] = connection->version;
  CloudRequest put{"PUT",
                   "/v1/workspaces/" + url_encode(workspace_id) + "/objects/" + url_encode(id) +
                       "/shares",
                   json::value(std::move(upload))};
  auto sent = co_await cloud_call_json(core, scope, std::move(put));
  if (!sent) {
    // The cloud's copy moved on or the change is not ours to make: show it as it stands now.
    if (sent.error().code == "conflict" || sent.error().code == "forbidden") {
      (void)co_await team_sync(core, scope, false);
    }
    co_return std::unexpected(sent.error());
  }
  (void)co_await team_sync(core, scope, false);

  ShareChange change;
  for (const auto& [member_id, level] : new_map) {
    change.recipients.push_back(member_id);
  }
  // Nobody lost access, so the keys keep their epoch and the memory is brought up to date here.
  // Otherwise the housekeeping that follows would still compare with the earlier recipients. The
  // whole map is loaded and saved so that the entries of other objects survive.
  if (lowered.empty() && tunnel_gone.empty()) {
    auto memory = load_shared_to(*core, workspace_id);
    memory[id] = shared_to_entry(*workspace, connection->epoch, new_map,
                                 member_devices(*core, *workspace, new_map));
    save_shared_to(*core, workspace_id, memory);
    co_return change;
  }
  // Someone lost what they could use: new keys before the change is reported done.
  const auto fresh = current_workspace(*core, scope);
  // The two objects rotate independently. A member going from write to read renews the
  // connection's keys only; the tunnel's are renewed when a member no longer reaches it at all.
  std::vector<std::string> rotation;
  if (!lowered.empty()) {
    rotation.push_back(id);
    if (const WsObject* now = find_object(*fresh, id)) {
      // `at` relies on each lowered member having an entry in `old_map`. The level before the
      // change counts, as it decides what the member could open; one former writer is enough to
      // make this true.
      const bool knew_write = std::any_of(lowered.begin(), lowered.end(), [&](const auto& member) {
        return old_map.at(member) == Access::write;
      });
      change.notices.push_back(rekey_notice_item(*fresh, *now, lowered, knew_write));
    }
  }
  if (!tunnel_gone.empty()) {
    // `tunnel` can't be null here: without a tunnel both of its recipient maps are empty, and so
    // is `tunnel_gone`.
    rotation.push_back(tunnel->id);
    if (const WsObject* now = find_object(*fresh, tunnel->id)) {
      change.notices.push_back(rekey_notice_item(*fresh, *now, tunnel_gone, false));
    }
  }
  // The answer's password list is the notice: a "rekey" event as well would put a second dialog
  // about the same passwords under the share result.
  auto rotated = co_await rekey_objects(core, scope, std::move(rotation), after);
  // The new shares are already uploaded at this point, so an error means that they changed but the
  // rotation did not finish. The notices gathered above are dropped with it.
  if (!rotated) {
    co_return std::unexpected(rotated.error());
  }
  co_return change;
}

// Lists the recipients to whom no key can go yet, because none of their devices is verified. The
// ids were taken before the last sync, so a member may be gone from this copy; the email is then
// null.
json::array waiting_for_devices(Core& core, const Workspace& workspace,
                                const std::vector<std::string>& recipients) {
  json::array waiting;
  for (const std::string& member_id : recipients) {
    if (!verified_devices_of(core, workspace, member_id).empty()) {
      continue;
    }
    const MemberRec* member = find_member(workspace, member_id);
    waiting.push_back(
        json::object{{"memberId", member_id},
                     {"email", member ? json::value(member->email) : json::value(nullptr)}});
  }
  return waiting;
}

json::object share_info_member(Core& core, const Workspace& workspace, const PolicyDoc& policy,
                               const WsObject& connection, const ShareDoc& doc,
                               const MemberRec& member) {
  // The role's name comes from the workspace record, while the ceiling below comes from the
  // verified policy. The two can disagree while a gain in access waits for an Admin's review.
  const RoleRec* role = nullptr;
  for (const RoleRec& candidate : workspace.roles) {
    if (candidate.id == member.role_id) {
      role = &candidate;
      break;
    }
  }
  auto own = doc.members.find(member.id);
  Access shared = own == doc.members.end() ? Access::none : own->second;
  // The share with everyone can only raise a member's own share: own read and everyone write give
  // write. With a role ceiling of read, the effective level is then read again.
  if (doc.all) {
    shared = std::max(shared, *doc.all);
  }
  const Access ceiling = role_env_access(policy, member.id, connection.env_id);
  json::array devices;
  for (const DeviceRec& device : member.devices) {
    // Unverified devices are listed too, with their safety code, so that the owner can compare it
    // with the member's.
    devices.push_back(
        json::object{{"id", device.id},
                     {"label", text_or_null(device.label)},
                     {"safetyCode", seal::safety_code(device.public_key)},
                     {"verified", device_trusted(core, workspace, member.id, device)}});
  }
  // "access" is the member's own entry alone, null without one even when the share with everyone
  // gives a level; "effective" is what remains after both shares and the ceiling.
  return json::object{{"memberId", member.id},
                      {"email", member.email},
                      {"name", text_or_null(member.name)},
                      {"role", role ? json::value(role->name) : json::value(nullptr)},
                      {"access", own == doc.members.end() ? json::value(nullptr)
                                                          : json::value(access_label(own->second))},
                      {"ceiling", access_label(ceiling)},
                      {"effective", access_label(lesser(ceiling, shared))},
                      {"devices", std::move(devices)}};
}

} // namespace

awaitable<RpcResult> conn_share(std::shared_ptr<Core> core, RequestScope scope,
                                json::value params) {
  auto id = param_text_opt(params, "id");
  if (!id) {
    co_return std::unexpected(rpc_error("bad_request", "missing id"));
  }
  // Refuses early, before a sync is spent on the request. `change_shares` checks ownership again
  // on the synced copy, which may have changed hands.
  if (auto owner = require_object_owner(*core, scope, *id); !owner) {
    co_return std::unexpected(owner.error());
  }
  (void)co_await team_sync(core, scope, false);
  Rpc<ShareChange> changed = co_await change_shares(core, scope, *id, std::move(params));
  // Runs before the error is looked at, so the housekeeping also follows a change that failed
  // halfway, such as an upload whose rotation did not go through.
  co_await share_reseal(core, scope);
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  const auto workspace = current_workspace(*core, scope);
  // Read before the notices are moved into the answer; afterwards the array could look empty.
  const bool rotated = !changed->notices.empty();
  co_return json::object{{"rotated", rotated},
                         {"changePasswords", std::move(changed->notices)},
                         {"waiting", waiting_for_devices(*core, *workspace, changed->recipients)},
                         {"connection", tree_node_of(*core, scope, "connections", *id)}};
}

// Makes no sync of its own, so the answer shows the workspace copy as this computer holds it.
awaitable<RpcResult> conn_share_info(std::shared_ptr<Core> core, RequestScope scope,
                                     std::string id) {
  const auto workspace = current_workspace(*core, scope);
  auto owned = my_team_connection(*core, scope, *workspace, id);
  if (!owned) {
    co_return std::unexpected(owned.error());
  }
  const WsObject* connection = *owned;
  auto policy = co_await verified_policy(core, workspace->id);
  if (!policy) {
    co_return std::unexpected(policy.error());
  }
  // `known` is kept apart from `doc`: an unreadable document is shown as having no shares, and
  // "trusted" false tells the caller that this is not the same as an empty one.
  const auto known = open_share_doc(*core, *workspace, *connection);
  const ShareDoc doc = known.value_or(ShareDoc{});
  json::array members;
  for (const MemberRec& member : workspace->members) {
    // The same limits as in `share_request`: only active members can be chosen, and the owner is
    // not one of them.
    if (member.status == "active" && member.id != workspace->me.member_id) {
      members.push_back(share_info_member(*core, *workspace, *policy, *connection, doc, member));
    }
  }
  const EnvRec* env = find_env(*workspace, connection->env_id);
  const WsObject* tunnel = tunnel_of(*core, *workspace, *connection);
  // Null while the body isn't open here or isn't an object; "softReadOnly" then answers false, as
  // it does for a value that is not a boolean.
  const json::value* soft = connection->read && connection->read->is_object()
                                ? connection->read->get_object().if_contains("softReadOnly")
                                : nullptr;
  co_return json::object{
      {"id", id},
      {"name", text_or_null(body_text(*connection, "name"))},
      {"envName", env ? json::value(env->name) : json::value(nullptr)},
      {"envProtected", env && env->is_protected},
      {"tunnel", tunnel
                     ? json::value(json::object{{"id", tunnel->id},
                                                {"name", text_or_null(body_text(*tunnel, "name"))}})
                     : json::value(nullptr)},
      {"all", doc.all ? json::value(access_label(*doc.all)) : json::value(nullptr)},
      {"members", std::move(members)},
      {"trusted", known.has_value()},
      {"myCode", seal::safety_code(device_key_helper(*core))},
      {"softReadOnly", soft && soft->is_bool() && soft->get_bool()}};
}

void add_sharing_methods(MethodTable& table) {
  // The parameters go through whole, since `conn_share` reads the id and the shares itself;
  // `conn.shareInfo` takes out its id here and refuses a missing one.
  table.add("conn.share", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await conn_share(call.core, call.scope, call.params);
  });
  table.add("conn.shareInfo", [](Call& call) -> awaitable<RpcResult> {
    auto id = param_text_opt(call.params, "id");
    if (!id) {
      co_return std::unexpected(rpc_error("bad_request", "missing id"));
    }
    co_return co_await conn_share_info(call.core, call.scope, std::move(*id));
  });
}

} // namespace lanternix::core
