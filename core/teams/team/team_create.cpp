/*
 * Creates team workspaces together with their first keys, and brings those keys back from a
 * recovery code. Creation settles the name, account, cloud team and device first, then makes a
 * team key and a master key, keeps them here, seals them to this device and posts the grants with
 * the recovery blob in one request; the local record follows the cloud's acceptance. Recovery runs
 * the other way: it opens the blob, stores and re-grants the keys, switches to the workspace and
 * then tries to replace the code just used. Rotation and the quiet push write to the same recovery
 * path, but rotation replaces the whole blob while the push keeps the wrapped master key.
 */
#include "core/teams/team/team_create.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/params.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/own_member.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/team/svteams.hpp"
#include "core/teams/team/team_workspaces.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/switch.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/codes.hpp"
#include "seal/recovery.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <map>
#include <set>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Both texts come from the seal layer, so recovery failures share the code "bad_request" and
// differ in their words alone.
RpcError recovery_error(seal::RecoveryFailure failure) {
  const auto text = seal::recovery_failure_text(failure);
  return bilingual_error("bad_request", text.zh, text.en);
}

// For a blob that is not even JSON, so that it reads to the person like one the seal layer finds
// damaged.
RpcError damaged() { return recovery_error(seal::RecoveryFailure::damaged_data); }

std::string recovery_path(std::string_view workspace_id) {
  return "/v1/workspaces/" + url_encode(workspace_id) + "/recovery";
}

// A fresh key stored for the slot and sealed to this device: its grant.
Rpc<json::object> new_granted_key(Core& core, std::string_view workspace_id, std::string_view slot,
                                  const seal::SecretKey& key) {
  // Stored before it is sealed, so no grant comes out for a key this computer failed to keep. The
  // empty object id marks a key of the whole workspace, and 1 is its first epoch.
  if (auto stored = store_key(core, workspace_id, "", slot, 1, key); !stored) {
    return std::unexpected(stored.error());
  }
  return seal_to_device(core, workspace_id, "", slot, 1, device_id(core), device_key_helper(core),
                        key);
}

// An object whose body was not opened and a body without the member both answer none, so callers
// need one check.
std::optional<std::string> body_text(const std::optional<json::value>& body, std::string_view key) {
  return body ? json_text_member(*body, key) : std::nullopt;
}

// The readable objects of a Personal workspace, copied into the new team workspace once the
// cloud has named this member there: each is saved as a new object of this member (an id made
// from the member, fresh keys, the pins of the original), tunnels and connections first, then
// the pipelines of the connections copied. The first failure stops the copying; what was copied
// stays, and the originals stay in the Personal workspace.
awaitable<Rpc<void>> copy_personal_objects(std::shared_ptr<Core> core, RequestScope team,
                                           const Workspace& source) {
  // These point into `source.objects`, so the caller must keep `source` alive and unchanged until
  // the last await here is over.
  std::vector<const WsObject*> candidates;
  for (const WsObject& object : source.objects) {
    // An object without an opened body has nothing to seal again. One whose environment the source
    // lacks would name an environment the new workspace does not have either, since its
    // environments come from the same list.
    if (object.read && find_env(source, object.env_id)) {
      candidates.push_back(&object);
    }
  }
  // The order is what makes the id lookups below work: a connection needs the new id of its
  // tunnel, and a pipeline the new id of its connection.
  auto copy_order = [](const WsObject* object) {
    return object->type == "tunnel" ? 0 : object->type == "connection" ? 1 : 2;
  };
  // Stable, so objects of one rank keep their order: pipeline p1, connection c1, tunnel t1,
  // connection c2 becomes t1, c1, c2, p1.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const WsObject* a, const WsObject* b) {
    return copy_order(a) < copy_order(b);
  });
  const auto workspace = current_workspace(*core, team);
  std::map<std::string, std::string> copies; // original id to the copy's
  for (const WsObject* object : candidates) {
    json::value body = *object->read;
    if (!body.is_object()) {
      continue;
    }
    if (object->type == "pipeline") {
      auto copied_connection = copies.find(body_text(object->read, "connId").value_or(""));
      // A pipeline is of no use without its connection, so it is left out quietly; this does not
      // count as a failed copy.
      if (copied_connection == copies.end()) {
        continue;
      }
      body.as_object()["connId"] = copied_connection->second;
    } else if (auto tunnel_id = body_text(object->read, "tunnelId")) {
      // Unlike a pipeline, a connection is still copied when its tunnel was not. With t1 copied as
      // t9, "tunnelId" t1 becomes t9; if t1 could not be read here, it becomes null and does not
      // point at an object of the other workspace.
      auto copied_tunnel = copies.find(*tunnel_id);
      body.as_object()["tunnelId"] =
          copied_tunnel == copies.end() ? json::value(nullptr) : json::value(copied_tunnel->second);
    }
    const std::string id = new_object_id(*workspace);
    // The write part is carried over for connections alone; tunnels and pipelines are saved from
    // their read body.
    const std::optional<json::value> write =
        object->type == "connection" ? object->write : std::nullopt;
    ObjectSave save{id, object->env_id, object->type, std::move(body), write};
    if (auto saved = co_await save_object(core, team, std::move(save)); !saved) {
      co_return saved;
    }
    // Pins are filed under the object's id, so the copy needs its own set under the new id.
    for (std::string_view kind : {"cert", "ssh"}) {
      if (auto pinned = copy_pin(core->store, kind, object->id, id); !pinned) {
        co_return pinned;
      }
    }
    // Noted after the save and the pins succeeded, so later objects are pointed at finished
    // copies.
    copies[object->id] = id;
  }
  co_return Rpc<void>{};
}

// A failed store read and a missing key both answer none, so callers cannot tell them apart and
// treat either as holding no master key.
std::optional<seal::SecretKey> newest_master_key(Core& core, std::string_view workspace_id) {
  auto epoch = key_max_epoch(core, workspace_id, "", "master");
  if (!epoch || !*epoch) {
    return std::nullopt;
  }
  return load_key(core, workspace_id, "", "master", **epoch);
}

// A blob that is no object, a missing member and a member that is not text all take the same path,
// which leaves it to the blob opener to name the failure.
std::optional<std::vector<unsigned char>> blob_field(const json::value& blob, std::string_view key) {
  const auto* object = blob.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  const std::string text = value && value->is_string() ? std::string(value->get_string()) : "";
  return base64_bytes(text);
}

} // namespace

void mark_device_verified(Core& core, std::string_view workspace_id, std::string_view public_key,
                          std::string_view member_id) {
  // The set is filed per workspace, so a device verified in one workspace is not thereby verified
  // in another. Adding a key twice changes nothing.
  const std::string key = "verified:" + std::string(workspace_id);
  auto verified = kv_string_set(core.store, key).value_or(std::set<std::string>{});
  verified.insert(std::string(public_key));
  verified.insert(device_key_helper(core));
  (void)kv_set_string_set(core.store, key, verified);
  // Without a member id there is nobody to bind the key to; it still joins the verified set.
  if (!member_id.empty()) {
    bind_key_member(core, workspace_id, public_key, member_id);
  }
}

namespace {

// The cloud team a new workspace goes into: none, the given one, or one made under the
// workspace's name; the caller must manage it.
struct CloudTeamLink {
  // None when the workspace belongs to no cloud team; the name is then none as well.
  std::optional<std::string> id;
  // For display. It can be missing although `id` is set, when the team's answer carries no name.
  std::optional<std::string> name;
};

awaitable<Rpc<CloudTeamLink>> cloud_team_for(std::shared_ptr<Core> core, const std::string& name,
                                             const json::value& params) {
  CloudTeamLink link;
  // A new team wins over a given one: with "newTeam" true, "teamId" is not read at all.
  if (param_bool(params, "newTeam", false)) {
    RpcResult created = co_await cloud_team_create(core, name);
    if (!created) {
      co_return std::unexpected(std::move(created.error()));
    }
    link.id = json_text_member(*created, "id");
    if (!link.id) {
      co_return std::unexpected(
          rpc_error("internal", std::string(site_display_name()) + " returned no team id"));
    }
  } else {
    link.id = param_text_opt(params, "teamId");
  }
  // Leaving here skips the manager check, which has no team to ask about.
  if (!link.id) {
    co_return link;
  }
  // Runs for a team made just above too, since this answer is also where the team's name comes
  // from.
  RpcResult team = co_await cloud_team_member_put(core, *link.id);
  if (!team) {
    co_return std::unexpected(std::move(team.error()));
  }
  const json::value* record = team->is_object() ? team->get_object().if_contains("team") : nullptr;
  link.name = record ? json_text_member(*record, "name") : std::nullopt;
  co_return link;
}

} // namespace

// The steps that can refuse without leaving a workspace in the cloud come first: name, account,
// cloud team, device, source. The POST is the turning point; after it the local record is saved,
// the scope is switched, and the Personal objects are copied last, because saving them needs the
// member id the cloud answers with.
awaitable<RpcResult> ws_create_team(std::shared_ptr<Core> core, RequestScope scope,
                                    json::value params) {
  auto name_param = param_text(params, "name");
  if (!name_param) {
    co_return std::unexpected(name_param.error());
  }
  // A name of nothing but spaces trims down to empty and is refused like a missing one.
  const std::string name = trimmed_text(json::value(*name_param)).value_or("");
  if (name.empty()) {
    co_return std::unexpected(bilingual_error("bad_request", "请给团队起个名字", "Give the team a name"));
  }
  const auto account = load_account(*core);
  if (!account) {
    co_return std::unexpected(bilingual_error("signed_out", "创建团队需要先登录 Solvance 账号",
                                              "Sign in to your Solvance account to create a team"));
  }
  Rpc<CloudTeamLink> cloud_team = co_await cloud_team_for(core, name, params);
  if (!cloud_team) {
    co_return std::unexpected(std::move(cloud_team.error()));
  }
  const bool from_personal = param_bool(params, "fromPersonal", false);
  // The grants in the POST are addressed to this device, so the cloud must know it beforehand.
  if (auto registered = co_await register_device(core); !registered) {
    co_return std::unexpected(registered.error());
  }
  // Made here and not by the cloud, because the grants and the recovery key are bound to the id
  // before the request is sent.
  const std::string id = new_id();
  const std::string device = device_id(*core);
  const std::string public_key = device_key_helper(*core);
  // Started from a Personal workspace, the copy comes from that one; started from a team
  // workspace, it comes from the default Personal one.
  const std::string source_id = is_personal_id(current_workspace_id(*core, scope))
                                    ? current_workspace_id(*core, scope)
                                    : personal_workspace_id(*core);
  auto source = load_workspace(*core, source_id);
  if (!source) {
    co_return std::unexpected(source.error());
  }

  json::array grants;
  // The keyring has the shape the recovery blob seals: "team" maps an epoch, as text, to its key,
  // and "envs" stays empty because no object has keys yet.
  json::object keyring{{"envs", json::object{}}, {"team", json::object{}}};
  json::array envs;
  if (from_personal) {
    // The environments keep their ids, so the `env_id` of each object copied later is valid in the
    // new workspace without translation.
    for (const EnvRec& env : source->envs) {
      envs.push_back(json::object{{"id", env.id},
                                  {"name", env.name},
                                  {"protected", env.is_protected},
                                  {"requireTls", env.require_tls},
                                  {"aiPolicy", env.ai_policy},
                                  {"order", env.order}});
    }
  }
  const seal::SecretKey team_key = seal::SecretKey::random();
  auto team_grant = new_granted_key(*core, id, "team", team_key);
  if (!team_grant) {
    co_return std::unexpected(team_grant.error());
  }
  grants.push_back(std::move(*team_grant));
  // The master key stays out of the keyring: the blob wraps it under the recovery key, and the
  // keyring is sealed under it in turn.
  const seal::SecretKey master_key = seal::SecretKey::random();
  auto master_grant = new_granted_key(*core, id, "master", master_key);
  if (!master_grant) {
    co_return std::unexpected(master_grant.error());
  }
  grants.push_back(std::move(*master_grant));
  // "1" must match the epoch `new_granted_key` stored and granted the key under.
  keyring["team"].as_object()["1"] = key_b64(team_key);

  const std::string code = seal::new_recovery_code();
  // Derived from the code and the workspace id together, so both must be settled by now.
  auto recovery_key = seal::recovery_key(code, id);
  if (!recovery_key) {
    co_return std::unexpected(rpc_error("bad_request", recovery_key.error().text()));
  }
  const std::string blob = seal_recovery_blob(*recovery_key, master_key, keyring);

  // "objects" goes out empty even for a copy of Personal; the objects follow one by one through
  // `save_object`.
  json::object body{
      {"id", id},
      {"name", name},
      {"deviceId", device},
      {"teamId", cloud_team->id ? json::value(*cloud_team->id) : json::value(nullptr)},
      {"envs", std::move(envs)},
      {"grants", std::move(grants)},
      {"recoveryBlob", blob},
      {"objects", json::array{}}};
  CloudRequest post{"POST", "/v1/workspaces", json::value(std::move(body))};
  auto reply = co_await cloud_call_json(core, scope, std::move(post));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  const json::value* answered = reply->is_object() ? reply->get_object().if_contains("workspace")
                                                   : nullptr;
  auto answered_id = answered ? json_text_member(*answered, "id") : std::nullopt;
  // An answer without an id is accepted, but another id is refused: the grants and the blob were
  // sealed for the id made here and would not fit.
  if (answered_id && *answered_id != id) {
    co_return std::unexpected(rpc_error("internal", "cloud assigned a different workspace id"));
  }
  Workspace record = default_personal_workspace();
  record.id = id;
  record.name = name;
  record.team = true;
  // Below zero marks a record no cloud document has filled yet. `team_sync` then skips its version
  // check and pulls the whole document, and `apply_sync_doc` does not count the member id as one
  // held here.
  record.version = -1;
  record.me.is_admin = true;
  record.team_id = cloud_team->id;
  record.team_name = cloud_team->name;
  if (auto member_id = answered ? json_text_member(*answered, "memberId") : std::nullopt) {
    record.me.member_id = *member_id;
    record_own_member(*core, id, *member_id);
  }
  record.me.email = account->email;
  record.me.user_id = account->user_id.value_or("");
  // Must come before the switch, which needs a stored workspace to go to.
  if (auto saved = save_workspace(*core, record); !saved) {
    co_return std::unexpected(saved.error());
  }
  // The key passed is this computer's own, so the new workspace starts with this one device
  // verified.
  mark_device_verified(*core, id, public_key, record.me.member_id);
  mark_master_key_fresh(*core, id);
  // Needs the member id the cloud named. Its result is dropped, so a failure here does not undo a
  // creation the cloud already accepted.
  if (answered && json_text_member(*answered, "memberId")) {
    std::vector<DeviceEntry> own{DeviceEntry{record.me.member_id, device, public_key}};
    (void)co_await put_device_attests(core, id, std::move(own));
  }
  auto switched = co_await ws_switch(core, scope, id);
  if (!switched) {
    co_return std::unexpected(switched.error());
  }
  team_epoch_baseline(*core, id);
  // The team exists now and its recovery code must reach the person, so a copy that fails is
  // told beside it rather than failing the creation.
  std::optional<std::string> copy_error;
  if (from_personal) {
    // The scope is pinned to the new id, so the copies go there whatever the caller's screen shows
    // by then.
    auto copied = co_await copy_personal_objects(core, scope.in_workspace(id), *source);
    // Reloaded before the copy's result is looked at, so the objects saved ahead of a failure are
    // loaded as well.
    if (auto reloaded = reload_current_workspace(*core, scope.in_workspace(id)); !reloaded) {
      co_return std::unexpected(reloaded.error());
    }
    if (!copied) {
      copy_error = copied.error().message;
    }
  }
  json::object summary =
      workspace_summary_json(*current_workspace(*core, scope.in_workspace(id)));
  json::object answer{{"workspace", std::move(summary)}, {"recoveryCode", code}};
  if (copy_error) {
    answer["copyError"] = *copy_error;
  }
  co_return answer;
}

// Changes the code and not the keys: the same master key is wrapped under a new recovery key, and
// the PUT replaces the blob the earlier code opened.
awaitable<RpcResult> recovery_rotate(std::shared_ptr<Core> core, RequestScope scope) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::string id = current_workspace_id(*core, scope);
  // Being an Admin is not enough, since the blob can be made only where the master key itself is
  // held.
  auto master_key = newest_master_key(*core, id);
  if (!master_key) {
    co_return std::unexpected(bilingual_error("forbidden", "这台电脑没有工作区主密钥",
                                              "This computer doesn't hold the workspace master key"));
  }
  const std::string code = seal::new_recovery_code();
  auto recovery_key = seal::recovery_key(code, id);
  if (!recovery_key) {
    co_return std::unexpected(rpc_error("bad_request", recovery_key.error().text()));
  }
  // The keyring is built afresh from the keys held here, so a rotation also brings the blob up to
  // date.
  const std::string blob = seal_recovery_blob(*recovery_key, *master_key, held_keys_json(*core, id));
  CloudRequest put{"PUT", recovery_path(id), json::value(json::object{{"blob", blob}})};
  auto stored = co_await cloud_call_json(core, scope, std::move(put));
  // The code is handed out after the cloud took the blob; a failed PUT must not show a code that
  // opens nothing.
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  co_return json::object{{"recoveryCode", code}};
}

awaitable<RpcResult> recovery_use(std::shared_ptr<Core> core, RequestScope scope,
                                  std::string workspace_id, std::string code) {
  // The grants sent at the end name this device, so it is registered before anything else.
  if (auto registered = co_await register_device(core); !registered) {
    co_return std::unexpected(registered.error());
  }
  CloudRequest get{"GET", recovery_path(workspace_id), std::nullopt};
  auto reply = co_await cloud_call_json(core, scope, std::move(get));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  // A missing blob is read as an empty object, so it parses and the opener reports the absent
  // parts.
  const std::string blob_text = json_text_member(*reply, "blob").value_or("{}");
  boost::system::error_code parse_error;
  const json::value blob = json::parse(blob_text, parse_error);
  if (parse_error) {
    co_return std::unexpected(damaged());
  }
  // The workspace id takes part as it did when the blob was sealed, so a code opens the blob of
  // its own workspace.
  auto opened = seal::open_recovery_blob(code, workspace_id, blob_field(blob, "w"),
                                         blob_field(blob, "keys"));
  if (!opened) {
    co_return std::unexpected(recovery_error(opened.error()));
  }
  const std::string device = device_id(*core);
  const std::string public_key = device_key_helper(*core);
  json::array grants;
  // Stores the key in any case and adds a grant only when `grant` is set. A key may be worth
  // keeping here although the cloud should not be asked to grant it.
  auto keep = [&](std::string_view scope_id, std::string_view slot, std::int64_t epoch,
                  const seal::SecretKey& key, bool grant) -> Rpc<void> {
    if (auto stored = store_key(*core, workspace_id, scope_id, slot, epoch, key); !stored) {
      return stored;
    }
    if (!grant) {
      return {};
    }
    auto sealed =
        seal_to_device(*core, workspace_id, scope_id, slot, epoch, device, public_key, key);
    if (!sealed) {
      return std::unexpected(sealed.error());
    }
    grants.push_back(std::move(*sealed));
    return {};
  };
  if (auto kept = keep("", "master", 1, opened->master_key, true); !kept) {
    co_return std::unexpected(kept.error());
  }
  // Each team epoch in the keyring is restored, not the newest alone.
  for (const auto& team : opened->keyring.team) {
    if (auto kept = keep("", "team", team.epoch, team.key, true); !kept) {
      co_return std::unexpected(kept.error());
    }
  }
  // Which object keys this member may be granted: the cloud's objects at the same epoch.
  std::map<std::string, seal::ObjectEntry> objects;
  CloudRequest sync{"GET", "/v1/workspaces/" + url_encode(workspace_id) + "/sync?since=0",
                    std::nullopt};
  // A failed sync is not an error: `objects` stays empty, `same_epoch` is false below, and the
  // object keys are stored without being granted.
  if (auto doc = co_await cloud_call_json(core, scope, std::move(sync))) {
    const auto* list = doc->is_object() ? doc->get_object().if_contains("objects") : nullptr;
    if (list && list->is_array()) {
      for (const auto& element : list->get_array()) {
        auto entry = seal::read_object_entry(element);
        if (entry && (entry->type == "connection" || entry->type == "tunnel")) {
          objects.insert_or_assign(entry->id, *entry);
        }
      }
    }
  }
  for (const auto& scope_keys : opened->keyring.envs) {
    auto object = objects.find(scope_keys.scope);
    // With c1 at epoch 2 in the keyring and 3 in the cloud, the old key is kept here but not
    // granted; granting needs equal epochs.
    const bool same_epoch = object != objects.end() && object->second.epoch == scope_keys.epoch;
    if (scope_keys.read) {
      if (auto kept = keep(scope_keys.scope, "read", scope_keys.epoch, *scope_keys.read, same_epoch);
          !kept) {
        co_return std::unexpected(kept.error());
      }
    }
    if (scope_keys.write) {
      // Narrower than the read key: the object must be a connection shared with this member as
      // "owner" or "write". Short-circuiting keeps `object` from being read when the lookup found
      // nothing.
      const bool writable = same_epoch && object->second.type == "connection" &&
                            (object->second.share == "owner" || object->second.share == "write");
      if (auto kept = keep(scope_keys.scope, "write", scope_keys.epoch, *scope_keys.write, writable);
          !kept) {
        co_return std::unexpected(kept.error());
      }
    }
  }
  CloudRequest put{"PUT", "/v1/workspaces/" + url_encode(workspace_id) + "/keys",
                   json::value(json::object{{"grants", std::move(grants)}})};
  // The grants go in one request, and the switch below waits for it, so a refusal leaves the
  // current workspace as it was.
  if (auto granted = co_await cloud_call_json(core, scope, std::move(put)); !granted) {
    co_return std::unexpected(granted.error());
  }
  (void)co_await ws_list(core, scope);
  if (auto switched = co_await ws_switch(core, scope, workspace_id); !switched) {
    co_return std::unexpected(switched.error());
  }
  RequestScope restored = scope.in_workspace(workspace_id);
  // Tried so that the code just typed in is replaced. A member who is no Admin gets an error from
  // it, which leaves "newRecoveryCode" out and does not fail the recovery.
  auto rotated = co_await recovery_rotate(core, restored);
  json::object summary = workspace_summary_json(*current_workspace(*core, restored));
  if (rotated) {
    summary["newRecoveryCode"] = rotated->at("recoveryCode");
  }
  co_return summary;
}

awaitable<void> push_recovery_blob(std::shared_ptr<Core> core, std::string workspace_id) {
  // Keys made after a removal are not sealed under a master key the removed member may hold; the
  // removal's new master key takes them in.
  auto master_key = master_key_unturned(*core, workspace_id)
                        ? std::nullopt
                        : newest_master_key(*core, workspace_id);
  if (!master_key) {
    co_return;
  }
  // Started for a workspace and not from a screen, so the scope is built from the id alone.
  RequestScope scope;
  scope.workspace = workspace_id;
  CloudRequest get{"GET", recovery_path(workspace_id), std::nullopt};
  auto reply = co_await cloud_call_json(core, scope, std::move(get));
  auto text = reply ? json_text_member(*reply, "blob") : std::nullopt;
  // Without the stored blob there is no wrapped master key to carry over, so nothing is written.
  if (!text) {
    co_return;
  }
  boost::system::error_code parse_error;
  json::value old_blob = json::parse(*text, parse_error);
  if (parse_error || !old_blob.is_object()) {
    co_return;
  }
  // Copied over untouched: wrapping it anew would take the recovery code, which is not at hand
  // here. The person's code therefore goes on working.
  const json::value* wrapped = old_blob.get_object().if_contains("w");
  // The keyring must be sealed under the very master key that "w" wraps, or the code would open
  // the one and not the other.
  json::object blob{{"v", 1},
                    {"w", wrapped ? *wrapped : json::value(nullptr)},
                    {"keys", seal_keyring(*master_key, held_keys_json(*core, workspace_id))}};
  const std::string blob_text = base::to_json_text(blob);
  // The blob travels as JSON text inside "blob", the form `recovery_use` parses.
  CloudRequest put{"PUT", recovery_path(workspace_id), json::value(json::object{{"blob", blob_text}})};
  (void)co_await cloud_call_json(core, scope, std::move(put));
}

void attach_recovery_link(WorkspaceLinks& links) { links.push_recovery_blob.set(push_recovery_blob); }

} // namespace lanternix::core
