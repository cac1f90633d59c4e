/*
 * Hands a workspace's shared keys to the devices this computer can prove, and replaces those keys
 * when a device has left. The bookkeeping run compares the current member devices and the newest
 * team epoch with a stored baseline, then either moves the baseline, rotates, or uploads the
 * grants and attestations still owed. The rotation builds everything in memory, posts it in one
 * request, and stores the new keys only after the cloud accepts. Both take their Admins from the
 * checked policy and their devices from DeviceProofs. The other functions make the grants,
 * attestations, recovery blob and baseline they use.
 */
#include "core/teams/keys/team_epoch.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/single_flight.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "seal/codes.hpp"
#include "seal/contexts.hpp"
#include "seal/key_text.hpp"
#include "seal/macs.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <mutex>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

std::string workspace_path(std::string_view workspace_id, std::string_view tail) {
  return "/v1/workspaces/" + url_encode(workspace_id) + std::string(tail);
}

// The empty object id stands for keys of the whole workspace. A failed read and a key that was
// never there both come back as none, so callers cannot tell them apart.
std::optional<std::int64_t> newest_epoch(Core& core, std::string_view workspace_id,
                                         std::string_view slot) {
  auto epoch = key_max_epoch(core, workspace_id, "", slot);
  return epoch ? *epoch : std::nullopt;
}

// The ids whose bookkeeping runs now, process-wide.
std::mutex running_mutex;
// Guarded by running_mutex, and shared by every call of team_epoch_grants in the process.
std::set<std::string> running;

// The text that tells whether a grant was sent before. A grant with no object id, for device "d1",
// slot "team" and epoch 3, gives "|d1|team|3". The sealed bytes are left out, so sealing the same
// key again still counts as the same grant, while a new epoch counts as a new one.
std::string grant_key(const json::value& grant) {
  const auto* epoch = cloud_member(grant, "epoch");
  return cloud_text(grant, "objectId").value_or("") + "|" +
         cloud_text(grant, "deviceId").value_or("") + "|" + cloud_text(grant, "slot").value_or("") +
         "|" + (epoch ? base::to_json_text(*epoch) : std::string("null"));
}

void store_kv_quietly(Core& core, const std::string& key, const json::value& value) {
  (void)kv_set_value(core.store, key, value);
}

// The active members of the cloud's member list; an answer that is not a list is an error, so
// that a rotation never hands the new key to nobody.
Rpc<std::vector<MemberRec>> active_members(const json::value& answer) {
  if (!answer.is_array()) {
    return std::unexpected(rpc_error("internal", "the cloud sent no member list"));
  }
  std::vector<MemberRec> members;
  for (const auto& element : answer.get_array()) {
    // A member with no status at all is left out too, as is one whose record cannot be read below;
    // neither fails the list.
    if (cloud_text(element, "status") != "active") {
      continue;
    }
    if (auto member = member_rec_from_json(element)) {
      members.push_back(std::move(*member));
    }
  }
  return members;
}

// The recovery blob that goes with a rotation: a new code and master key, or the old wrapped
// master key with the keyring re-sealed. None when there is nothing to seal it with.
struct RecoveryPart {
  // Sent with the rotation when set; none sends no recovery blob.
  std::optional<std::string> blob;
  // Set only when a new master key was made, because only then is there a new code to show.
  std::optional<std::string> code;
};

awaitable<Rpc<RecoveryPart>> rotated_recovery(std::shared_ptr<Core> core, RequestScope scope,
                                              std::string workspace_id,
                                              std::optional<seal::SecretKey> keyring_key,
                                              bool new_master, std::int64_t team_epoch,
                                              seal::SecretKey team_key) {
  RecoveryPart part;
  // Without a master key that may seal the keyring the rotation still goes ahead, just with no new
  // blob.
  if (!keyring_key) {
    co_return part;
  }
  json::object keyring = held_keys_json(*core, workspace_id);
  // The new team key is added by hand because it is not in the store yet: rekey_team stores it
  // only after the cloud has accepted the rotation. The keyring must already hold an object under
  // "team", or as_object throws.
  keyring["team"].as_object()[std::to_string(team_epoch)] = key_b64(team_key);
  if (new_master) {
    std::string code = seal::new_recovery_code();
    // The key is derived from the code together with the workspace id, so the same code gives
    // nothing useful for another workspace.
    auto recovery_key = seal::recovery_key(code, workspace_id);
    if (!recovery_key) {
      co_return std::unexpected(rpc_error("bad_request", recovery_key.error().text()));
    }
    part.blob = seal_recovery_blob(*recovery_key, *keyring_key, keyring);
    part.code = std::move(code);
    co_return part;
  }
  CloudRequest get{"GET", workspace_path(workspace_id, "/recovery"), std::nullopt};
  auto reply = co_await cloud_call_json(core, scope, std::move(get));
  auto text = reply ? cloud_text(*reply, "blob") : std::nullopt;
  // A failed fetch or a missing blob does not stop the rotation: taking the team key away from a
  // departed device matters more than a fresh recovery blob. The same goes for a blob that does
  // not parse.
  if (!text) {
    co_return part;
  }
  boost::system::error_code parse_error;
  const json::value old_blob = json::parse(*text, parse_error);
  if (parse_error) {
    co_return part;
  }
  const auto* wrapped = cloud_member(old_blob, "w");
  // The wrapped master key is carried over as it is, because the master key has not changed and
  // the code that opens it is not known here. Only the keyring beside it is sealed again, now with
  // the new team key.
  json::object blob{{"v", 1},
                    {"w", wrapped ? *wrapped : json::value(nullptr)},
                    {"keys", seal_keyring(*keyring_key, keyring)}};
  part.blob = base::to_json_text(blob);
  co_return part;
}

// The tags under the team key of the epoch (read by computers that check no signature) and this
// computer's signatures of the same attestations.
struct Attestations {
  json::object tags;
  json::object signatures;
};

// Works for a key that is not stored yet, since the team key and its epoch are passed in; the
// rotation relies on that.
Attestations attestations_of(Core& core, const seal::SecretKey& team_key,
                             std::string_view workspace_id, const std::vector<DeviceEntry>& entries,
                             std::int64_t epoch) {
  Attestations made;
  for (const DeviceEntry& entry : entries) {
    auto tag = device_attestation(team_key, workspace_id, entry.member_id, entry.device_id,
                                  entry.public_key, epoch);
    auto signature = device_attestation_signature(core, workspace_id, entry.member_id,
                                                  entry.device_id, entry.public_key, epoch);
    // A device goes in with both its tag and its signature or not at all, so the two objects list
    // the same device ids. One that cannot be attested is left out without an error.
    if (tag && signature) {
      made.tags[entry.device_id] = *tag;
      made.signatures[entry.device_id] = *signature;
    }
  }
  return made;
}

} // namespace

// ---- trust ----

std::optional<std::string> device_attestation(const seal::SecretKey& team_key,
                                              std::string_view workspace_id,
                                              std::string_view member_id,
                                              std::string_view device_id,
                                              std::string_view public_key, std::int64_t epoch) {
  auto key = device_public_key(public_key);
  // A negative epoch is turned away before the cast below, where -1 would become the largest
  // 64-bit number and be attested as a real epoch.
  if (!key || epoch < 0) {
    return std::nullopt;
  }
  auto mac = seal::attest_mac_key(team_key.view());
  // The member, the device, its key and the epoch are all bound into the tag, so it cannot be
  // moved to another member or reused for a later epoch.
  mac.update(seal::attest_message(workspace_id, member_id, device_id, *key,
                                  static_cast<std::uint64_t>(epoch)));
  const seal::Tag tag = mac.finish();
  return seal::b64url_encode_key(seal::KeyView(tag));
}

bool attestation_valid(Core& core, const Workspace& workspace, std::string_view member_id,
                       const DeviceRec& device) {
  return DeviceProofs(core, workspace).attestation_checks(member_id, device);
}

// Asks for a device that is proved, where attestation_valid asks only about its attestation. Each
// call builds its own DeviceProofs; code that walks many devices should keep one, as the loops
// below do.
bool device_trusted(Core& core, const Workspace& workspace, std::string_view member_id,
                    const DeviceRec& device) {
  return DeviceProofs(core, workspace).proved(member_id, device);
}

std::optional<std::set<std::string>> load_verified_keys(Core& core, std::string_view workspace_id) {
  return kv_string_set(core.store, "verified:" + std::string(workspace_id));
}

std::set<std::string> verified_device_keys(Core& core, const Workspace& workspace) {
  // A stored set is returned as it stands, even an empty one. The seeding below therefore happens
  // once, and devices listed later do not slip in by themselves.
  if (auto verified = load_verified_keys(core, workspace.id)) {
    return *verified;
  }
  // Only what this computer can vouch for: its own key and devices whose attestation a device
  // proved here signed. A device the cloud merely lists waits for an Admin's confirmation.
  std::set<std::string> seed{device_key_helper(core)};
  DeviceProofs proofs(core, workspace);
  for (const MemberRec& member : workspace.members) {
    if (member.status != "active") {
      continue;
    }
    for (const DeviceRec& device : member.devices) {
      // A removed or suspended member's devices never get this far, and a failed attestation only
      // leaves that device out.
      if (proofs.attestation_checks(member.id, device)) {
        seed.insert(device.public_key);
      }
    }
  }
  (void)kv_set_string_set(core.store, "verified:" + workspace.id, seed);
  return seed;
}

// ---- the baseline ----

std::map<std::string, std::string> team_device_map(const std::vector<MemberRec>& members) {
  std::map<std::string, std::string> map;
  for (const MemberRec& member : members) {
    if (member.status != "active") {
      continue;
    }
    for (const DeviceRec& device : member.devices) {
      // Were one device id listed under two active members, the later one in the list would win.
      map.insert_or_assign(device.id, member.id);
    }
  }
  return map;
}

// Records the state that the next bookkeeping run measures changes against. Calling it too early,
// before a departed device's keys have been replaced, would make that run see nothing to rotate.
void team_epoch_baseline(Core& core, std::string_view workspace_id) {
  RequestScope scope;
  scope.workspace = std::string(workspace_id);
  const auto workspace = current_workspace(core, scope);
  const std::string id(workspace_id);
  // The device map is written only when the workspace found is the one asked for, so another
  // workspace's devices are never stored under this id. The epoch below is read by id and needs no
  // such check.
  if (workspace && workspace->id == workspace_id && workspace->team) {
    json::object devices;
    for (const auto& [device, member] : team_device_map(workspace->members)) {
      devices[device] = member;
    }
    store_kv_quietly(core, "devices:" + id, devices);
  }
  // No team key is written as 0, which keeps the comparison with a later first epoch simple.
  store_kv_quietly(core, "teamepoch:" + id,
                   json::value(newest_epoch(core, workspace_id, "team").value_or(0)));
}

// ---- grants ----

Rpc<json::array> team_key_grants(Core& core, std::string_view workspace_id, bool builtin,
                                 std::string_view device_id, std::string_view public_key) {
  // Every team epoch held here is granted, not just the newest, so that a new device can also open
  // what was sealed under older ones.
  auto epochs = core.store.query(
      "SELECT epoch FROM keys WHERE ws = ? AND env_id = '' AND slot = 'team'",
      [](const sqlite::Statement& row) { return row.column_int(0); }, workspace_id);
  if (!epochs) {
    return std::unexpected(store_error(epochs.error().message));
  }
  json::array grants;
  for (std::int64_t epoch : *epochs) {
    auto key = load_key(core, workspace_id, "", "team", epoch);
    // An epoch whose key cannot be loaded is skipped, but a failure to seal ends the whole call,
    // so the caller never gets a list cut short by a sealing error.
    if (!key) {
      continue;
    }
    auto grant = seal_to_device(core, workspace_id, "", "team", epoch, device_id, public_key, *key);
    if (!grant) {
      return std::unexpected(grant.error());
    }
    grants.push_back(std::move(*grant));
  }
  // An Admin's device gets the master key itself; any other the public key that checks the
  // policies signed with it.
  const std::string_view slot = builtin ? "master" : "policykey";
  auto epoch = newest_epoch(core, workspace_id, "master");
  std::optional<seal::SecretKey> key;
  // The policy key is derived from the master key when that is held, and keeps its epoch: master
  // epoch 2 gives a policy key grant for epoch 2. Without a master key, a stored policy key is
  // passed on to a device that is not an Admin's, and an Admin's device gets team keys only.
  if (epoch) {
    key = load_key(core, workspace_id, "", "master", *epoch);
    if (key && !builtin) {
      key = policy_verify_key_of(*key);
    }
  } else if (!builtin) {
    epoch = newest_epoch(core, workspace_id, "policykey");
    key = epoch ? load_key(core, workspace_id, "", "policykey", *epoch) : std::nullopt;
  }
  if (key) {
    auto grant = seal_to_device(core, workspace_id, "", slot, *epoch, device_id, public_key, *key);
    if (!grant) {
      return std::unexpected(grant.error());
    }
    grants.push_back(std::move(*grant));
  }
  return grants;
}

awaitable<RpcResult> put_device_attests(std::shared_ptr<Core> core, std::string workspace_id,
                                        std::vector<DeviceEntry> entries) {
  auto epoch = newest_epoch(*core, workspace_id, "team");
  auto key = epoch ? load_key(*core, workspace_id, "", "team", *epoch) : std::nullopt;
  // With no team key to sign under there is nothing to post, and the null answer counts as
  // success.
  if (!key) {
    co_return json::value(nullptr);
  }
  Attestations made = attestations_of(*core, *key, workspace_id, entries, *epoch);
  if (made.tags.empty()) {
    co_return json::value(nullptr);
  }
  RequestScope scope;
  scope.workspace = workspace_id;
  // The epoch is part of what was tagged and signed, so it must be sent with the attestations for
  // anyone to check them.
  json::object body{{"epoch", *epoch},
                    {"attests", std::move(made.tags)},
                    {"attestedBy", device_key_helper(*core)},
                    {"signatures", std::move(made.signatures)}};
  CloudRequest put{"PUT", workspace_path(workspace_id, "/attests"), json::value(std::move(body))};
  co_return co_await cloud_call_json(core, scope, std::move(put));
}

// ---- the bookkeeping and the rotation ----

awaitable<Rpc<std::set<std::string>>> builtin_members(std::shared_ptr<Core> core,
                                                      RequestScope scope) {
  const std::string workspace_id = current_workspace_id(*core, scope);
  auto policy = co_await verified_policy(core, workspace_id);
  // A policy that cannot be checked is an error, not an empty set of Admins. Callers stop there
  // instead of treating each Admin as an ordinary member.
  if (!policy) {
    co_return std::unexpected(policy.error());
  }
  co_return policy_admins(*policy);
}

awaitable<void> team_epoch_grants(std::shared_ptr<Core> core, std::string workspace_id) {
  WorkspaceClaim claim(running_mutex, running, workspace_id);
  // A second run for the same workspace leaves at once instead of waiting. Two at a time could
  // both find a device gone and rotate twice, or upload the same grants.
  if (!claim.held()) {
    co_return;
  }
  RequestScope scope;
  scope.workspace = workspace_id;
  const auto workspace = current_workspace(*core, scope);
  if (!workspace || workspace->id != workspace_id || !workspace->team || !workspace->me.is_admin) {
    co_return;
  }
  // Only a computer that holds the master key vouches for the roles and keeps the keys.
  if (!newest_epoch(*core, workspace_id, "master")) {
    co_return;
  }
  auto admins = co_await builtin_members(core, scope);
  if (!admins) {
    co_return;
  }
  const std::map<std::string, std::string> stored =
      kv_string_map(core->store, "devices:" + workspace_id)
          .value_or(std::map<std::string, std::string>{});
  const std::map<std::string, std::string> current = team_device_map(workspace->members);
  const auto baseline = kv_int(core->store, "teamepoch:" + workspace_id);
  const std::int64_t newest = newest_epoch(*core, workspace_id, "team").value_or(0);
  // With a baseline of 3 and a newest epoch of 4, the team key has already been turned since the
  // last look, so only the baseline moves and no second rotation starts. The grants below still go
  // out.
  if (baseline && newest > *baseline) {
    team_epoch_baseline(*core, workspace_id);
  } else {
    // Only a device that was known and is now missing counts. A new device, or one listed under
    // another member, changes the map without calling for a rotation.
    const bool gone = std::any_of(stored.begin(), stored.end(), [&](const auto& entry) {
      return !current.contains(entry.first);
    });
    // A removal that must also replace the master key is finished by the removal itself, whose
    // answer carries the new recovery code; until then nothing is rotated or granted here.
    if (gone && !master_key_unturned(*core, workspace_id)) {
      // False keeps the master key. A successful rotation moves the baseline itself; a failed one
      // leaves it, so the next run finds the device still gone and tries again.
      auto rotated = co_await rekey_team(core, scope, false);
      if (!rotated) {
        spdlog::warn("team key rotation: {}", rotated.error().message);
      }
      forget_removal_if_turned(*core, workspace_id);
    }
    // Stops here whether or not the rotation went through, so no older key is handed out while a
    // departure is unsettled.
    if (gone) {
      co_return;
    }
    // What is left are additions and moves, which need no new key; the baseline just takes them
    // in.
    if (stored != current) {
      team_epoch_baseline(*core, workspace_id);
    }
  }
  if (!newest_epoch(*core, workspace_id, "team")) {
    co_return;
  }
  const std::string granted_key = "granted:" + workspace_id;
  // Devices refuse grants uploaded before grants carried their granter's authenticator. Until the
  // mark that this computer's uploads carry it is set, what was sent counts for nothing, so every
  // held key goes to every trusted device once more instead of waiting for the next rotation.
  const std::string authenticated_key = "grantauth:" + workspace_id;
  std::set<std::string> work;
  if (kv_value(core->store, authenticated_key)) {
    work = kv_string_set(core->store, granted_key).value_or(std::set<std::string>{});
  }
  (void)verified_device_keys(*core, *workspace);
  DeviceProofs proofs(*core, *workspace);
  // Each device proved here carries a signature other computers can check; this computer's own is
  // signed by the others. While a removal's team key has not turned no attestation counts, so
  // none is made.
  const std::string own_key = device_key_helper(*core);
  const bool attesting = !unturned_team_epoch(*core, workspace_id);
  json::array upload;
  std::vector<DeviceEntry> to_attest;
  std::set<std::string> master_holders;
  for (const MemberRec& member : workspace->members) {
    if (member.status != "active") {
      continue;
    }
    for (const DeviceRec& device : member.devices) {
      // Being listed by the cloud is not enough: an unproved device gets no key and no
      // attestation.
      if (!proofs.proved(member.id, device)) {
        continue;
      }
      if (attesting && device.public_key != own_key &&
          !proofs.attestation_checks(member.id, device)) {
        to_attest.push_back(DeviceEntry{member.id, device.id, device.public_key});
      }
      const bool admin = admins->contains(member.id);
      auto grants =
          team_key_grants(*core, workspace_id, admin, device.id, device.public_key);
      // A device that cannot be sealed to is passed over, so one bad key does not keep the others
      // waiting.
      if (!grants) {
        continue;
      }
      // Noted even when the grant was sent in an earlier run, since the member holds the key
      // either way.
      if (admin) {
        master_holders.insert(member.id);
      }
      for (auto& grant : *grants) {
        // insert reports true only for a grant not in the set yet, so each one is uploaded once. A
        // new epoch changes the text and lets the grant through again.
        if (work.insert(grant_key(grant)).second) {
          upload.push_back(std::move(grant));
        }
      }
    }
  }
  // Having nothing to send counts as sent, so the marks below are still written.
  bool uploaded = upload.empty();
  if (!upload.empty()) {
    CloudRequest put{"PUT", workspace_path(workspace_id, "/keys"),
                     json::value(json::object{{"grants", std::move(upload)}})};
    auto sent = co_await cloud_call_json(core, scope, std::move(put));
    uploaded = sent.has_value();
  }
  // The set already includes the grants just tried, so it may be saved only after the cloud took
  // them. After a failure the stored set stays as it was, and the next run sends them again.
  if (uploaded) {
    (void)kv_set_string_set(core->store, granted_key, work);
    store_kv_quietly(*core, authenticated_key, json::value(true));
  }
  // Runs even after a failed upload: a request can arrive though its answer is lost, so these
  // members must count as possible holders.
  note_master_holders(*core, workspace_id, master_holders);
  if (!to_attest.empty()) {
    (void)co_await put_device_attests(core, workspace_id, std::move(to_attest));
  }
}

// Everything that can fail while sealing happens before the post, so an error up to there leaves
// both the cloud and the local store as they were. With `rotate_master` the master key and the
// recovery code are replaced as well.
awaitable<Rpc<RekeyOutcome>> rekey_team(std::shared_ptr<Core> core, RequestScope scope,
                                        bool rotate_master) {
  const auto workspace = current_workspace(*core, scope);
  const std::string workspace_id = workspace->id;
  // A caller that is not an Admin gets an empty outcome, not an error, so success alone does not
  // mean that a key was turned.
  if (!workspace->team || !workspace->me.is_admin) {
    co_return RekeyOutcome{};
  }
  // Ties the requests below to this workspace, whatever the person switches to while they are
  // awaited.
  RequestScope here = scope.in_workspace(workspace_id);
  auto admins = co_await builtin_members(core, here);
  if (!admins) {
    co_return std::unexpected(admins.error());
  }
  // Asks the cloud for the list as it is now, because the stored copy may still show the device
  // whose removal led to this rotation.
  CloudRequest list{"GET", workspace_path(workspace_id, "/members"), std::nullopt};
  auto answer = co_await cloud_call_json(core, here, std::move(list));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  auto members = active_members(*answer);
  if (!members) {
    co_return std::unexpected(members.error());
  }
  // The devices the cloud lists now, proved by what this computer holds; this rotation attests
  // anew each one still proved, so the removal's attestation floor does not hold for it.
  Workspace listed = *workspace;
  // The fresh list goes into a copy, so the proofs judge the same devices that get the keys while
  // the shared workspace stays as it is.
  listed.members = *members;
  DeviceProofs proofs(*core, listed, RemovalFloor::lifted);
  std::vector<DeviceEntry> trusted;
  for (const MemberRec& member : *members) {
    for (const DeviceRec& device : member.devices) {
      if (proofs.proved(member.id, device)) {
        trusted.push_back(DeviceEntry{member.id, device.id, device.public_key});
      }
    }
  }
  // One above the newest epoch held: 3 becomes 4, and a workspace without a team key starts at 1.
  const std::int64_t team_epoch = newest_epoch(*core, workspace_id, "team").value_or(0) + 1;
  const seal::SecretKey team_key = seal::SecretKey::random();
  json::array grants;
  for (const DeviceEntry& entry : trusted) {
    auto grant = seal_to_device(*core, workspace_id, "", "team", team_epoch, entry.device_id,
                                entry.public_key, team_key);
    // One device that cannot be sealed to stops the whole rotation. Going on would leave a proved
    // device without the key that everything new is sealed under.
    if (!grant) {
      co_return std::unexpected(grant.error());
    }
    grants.push_back(std::move(*grant));
  }
  // Made with the new key and epoch, so that a device left out of `trusted` has no attestation
  // under the new team key.
  Attestations attested = attestations_of(*core, team_key, workspace_id, trusted, team_epoch);
  std::set<std::string> master_holders;
  std::optional<seal::SecretKey> keyring_key;
  std::int64_t master_epoch = 0;
  if (rotate_master) {
    master_epoch = newest_epoch(*core, workspace_id, "master").value_or(0) + 1;
    keyring_key = seal::SecretKey::random();
    for (const DeviceEntry& entry : trusted) {
      // Other members get no grant here for the policy key made from the new master key. It
      // carries the new master epoch, so a later bookkeeping run sees it as unsent and uploads it.
      if (!admins->contains(entry.member_id)) {
        continue;
      }
      auto grant = seal_to_device(*core, workspace_id, "", "master", master_epoch, entry.device_id,
                                  entry.public_key, *keyring_key);
      if (!grant) {
        co_return std::unexpected(grant.error());
      }
      grants.push_back(std::move(*grant));
      master_holders.insert(entry.member_id);
    }
  } else if (auto epoch = newest_epoch(*core, workspace_id, "master");
             epoch && !master_key_unturned(*core, workspace_id)) {
    // A master key a removed member may hold seals no keyring with the new team key in it.
    keyring_key = load_key(*core, workspace_id, "", "master", *epoch);
  }
  auto recovery = co_await rotated_recovery(core, here, workspace_id, keyring_key, rotate_master,
                                            team_epoch, team_key);
  // A missing blob is fine, but a new master key whose recovery blob cannot be made is not, so the
  // rotation stops before anything is posted.
  if (!recovery) {
    co_return std::unexpected(recovery.error());
  }
  json::object body{{"team", team_epoch},
                    {"grants", std::move(grants)},
                    {"attests", std::move(attested.tags)},
                    {"attestedBy", device_key_helper(*core)},
                    {"signatures", std::move(attested.signatures)},
                    {"objects", json::array{}}};
  if (recovery->blob) {
    body["recoveryBlob"] = *recovery->blob;
  }
  CloudRequest post{"POST", workspace_path(workspace_id, "/rekey"), json::value(std::move(body))};
  auto posted = co_await cloud_call_json(core, here, std::move(post));
  if (!posted) {
    co_return std::unexpected(posted.error());
  }
  // Stored only after the post went through. Had it been stored first and the cloud refused, this
  // computer would seal under an epoch that no other device can open.
  if (auto stored = store_key(*core, workspace_id, "", "team", team_epoch, team_key); !stored) {
    co_return std::unexpected(stored.error());
  }
  if (rotate_master) {
    if (auto stored = store_key(*core, workspace_id, "", "master", master_epoch, *keyring_key);
        !stored) {
      co_return std::unexpected(stored.error());
    }
    // The mark comes after the key is stored. Set earlier, it would describe the old master key if
    // storing failed, and could_hold_master would then judge by the wrong key.
    mark_master_key_fresh(*core, workspace_id);
  }
  // Empty when the master key was kept, since this rotation then sealed it to nobody.
  note_master_holders(*core, workspace_id, master_holders);
  (void)co_await team_sync(core, here, true);
  // Comes after the sync so that the device map is taken from the refreshed member list.
  team_epoch_baseline(*core, workspace_id);
  // The new recovery code leaves only through this outcome and is not stored here; a caller that
  // drops it loses it.
  co_return RekeyOutcome{true, recovery->code};
}

} // namespace lanternix::core
