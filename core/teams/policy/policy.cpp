/*
 * Decides which version of a team's roles and memberships key operations may rely on, and
 * publishes new versions to the cloud. The workspace record is turned into a PolicyDoc and weighed
 * against two stored copies: the trusted one under "policy:" and the cloud's signed one under
 * "policysrv:". An admin checks the cloud copy with the master key, while other members check its
 * signature with a stored verify key. In both checks a cloud copy whose epoch is below the trusted
 * one is ignored. verified_policy is where these steps meet: it compares, then publishes silently
 * or raises an alert for review.
 */
#include "core/teams/policy/policy.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "seal/macs.hpp"
#include "seal/policy_sign.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <openssl/sha.h>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

std::string trusted_key(std::string_view workspace_id) {
  return "policy:" + std::string(workspace_id);
}
std::string server_key(std::string_view workspace_id) {
  return "policysrv:" + std::string(workspace_id);
}
std::string alert_key(std::string_view workspace_id) {
  return "policyalert:" + std::string(workspace_id);
}

// A role without an access map reads as one with an empty map. The static map keeps the returned
// reference valid after the call.
const std::map<std::string, Access>& access_of(const PolicyRole& role) {
  static const std::map<std::string, Access> none;
  return role.access ? *role.access : none;
}

RpcError unverified() {
  return bilingual_error("policy_unverified",
                         "这台电脑还不能确认团队的角色和权限：请先在「成员」里核对并确认",
                         "This computer can't verify the team's roles yet: review and confirm "
                         "them in Members first");
}

// The changes of `current` against `before`, member by member; losses are never listed.
std::vector<PolicyChange> gains(const PolicyDoc& before, const PolicyDoc& current) {
  std::vector<PolicyChange> changes;
  for (const auto& [member_id, role_id] : current.members) {
    auto role = current.roles.find(role_id);
    // A role id with no role behind it grants nothing, so there is no gain to report for this
    // member.
    if (role == current.roles.end()) {
      continue;
    }
    const PolicyRole& now = role->second;
    const PolicyRole* was = find_role(before, member_id);
    PolicyChange change;
    change.member_id = member_id;
    // A null `was` means the earlier document gave the member no role, so whatever they hold now
    // counts as gained.
    change.admin = now.builtin && (!was || !was->builtin);
    // Export is not reported next to an admin gain, because becoming admin already covers it.
    change.export_data = now.export_data && (!was || !was->export_data) && !change.admin;
    if (!now.builtin) {
      for (const auto& [env_id, level] : access_of(now)) {
        const Access had = role_env_access(before, member_id, env_id);
        // Relies on the Access values being ordered by strength: read to write is listed with both
        // levels, write to read is not.
        if (level > had) {
          change.envs.push_back({env_id, had, level});
        }
      }
    }
    if (change.admin || change.export_data || !change.envs.empty()) {
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

// Documents that differ only by losses also end as nothing_to_review, which lets verified_policy
// publish them without asking anyone.
PolicyComparison outcome_against(const PolicyDoc& before, const PolicyDoc& current) {
  PolicyComparison result;
  result.changes = gains(before, current);
  result.outcome = result.changes.empty() ? PolicyComparison::Outcome::nothing_to_review
                                          : PolicyComparison::Outcome::changes;
  return result;
}

PolicyComparison equal_result() {
  return {PolicyComparison::Outcome::equal, {}};
}

// Reads the epoch the cloud names when it refuses an upload. Boost.JSON keeps signed and unsigned
// integers as separate kinds, so both are tried, and an unsigned value too large for int64 gives
// none instead of turning negative.
std::optional<std::int64_t> policy_epoch_of(const RpcError& error) {
  if (!error.data || !error.data->is_object()) {
    return std::nullopt;
  }
  const auto* epoch = error.data->get_object().if_contains("policyEpoch");
  if (epoch && epoch->is_int64()) {
    return epoch->get_int64();
  }
  if (epoch && epoch->is_uint64() &&
      epoch->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(epoch->get_uint64());
  }
  return std::nullopt;
}

} // namespace

// ---- documents ----

PolicyDoc workspace_policy(const Workspace& workspace) {
  PolicyDoc doc;
  for (const RoleRec& role : workspace.roles) {
    PolicyRole entry;
    entry.builtin = role.builtin;
    entry.access = std::map<std::string, Access>{};
    if (role.builtin) {
      // A built-in role may export whatever its record says, and its access map stays empty
      // because the builtin flag stands for full rights.
      entry.export_data = true;
    } else {
      entry.export_data = role.can_export;
      for (const auto& [env_id, level] : role.access) {
        // Other levels are left out, so an environment without access has one form, absence, and
        // does not make two equal policies look different.
        if (level == Access::read || level == Access::write) {
          (*entry.access)[env_id] = level;
        }
      }
    }
    doc.roles[role.id] = std::move(entry);
  }
  for (const MemberRec& member : workspace.members) {
    // Members go in whatever their status, so an invited member's role is part of the policy
    // before they join.
    doc.members[member.id] = member.role_id;
  }
  return doc;
}

std::string policy_doc_text(const PolicyDoc& doc) {
  // policy_doc_json writes the keys in the order given and std::map keeps byte order.
  PolicyDoc written = doc;
  // Filling in missing maps gives a role without a map and one with an empty map the same text,
  // and so the same digest, in line with same_policy.
  for (auto& [id, role] : written.roles) {
    if (!role.access) {
      role.access = std::map<std::string, Access>{};
    }
  }
  return base::to_json_text(policy_doc_json(written));
}

// Hashes the exact JSON text, so the digest changes with any change in how policy_doc_text writes
// a document. policy_alert stores it to recognise a policy it has already announced.
std::string policy_digest(const PolicyDoc& doc) {
  const std::string text = policy_doc_text(doc);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::lower_hex(std::span<const unsigned char>(digest, sizeof digest));
}

bool same_policy(const PolicyDoc& a, const PolicyDoc& b) {
  // With equal role counts, finding each role of `a` in `b` is enough. For {x, y} against {x, z}
  // the counts match, but y is not found.
  if (a.members != b.members || a.roles.size() != b.roles.size()) {
    return false;
  }
  for (const auto& [id, role] : a.roles) {
    auto other = b.roles.find(id);
    if (other == b.roles.end() || other->second.builtin != role.builtin ||
        other->second.export_data != role.export_data ||
        access_of(other->second) != access_of(role)) {
      return false;
    }
  }
  return true;
}

// ---- storage ----

std::optional<Trusted> load_policy(Core& core, std::string_view workspace_id) {
  auto text = kv_text(core.store, trusted_key(workspace_id));
  if (!text) {
    return std::nullopt;
  }
  auto trusted = read_trusted(*text);
  // Stored text that cannot be read counts as no trusted policy at all, so callers handle one case
  // instead of two.
  if (!trusted) {
    return std::nullopt;
  }
  return std::move(*trusted);
}

void save_policy(Core& core, std::string_view workspace_id, const Trusted& trusted) {
  (void)kv_set_value(core.store, trusted_key(workspace_id), trusted_json(trusted));
  // Saving also passes the document's admins to note_master_holders. Writing the kv entry directly
  // would skip that step.
  note_master_holders(core, workspace_id, policy_admins(trusted.doc));
}

// Takes the key of the newest master epoch held here. A failed lookup and a missing epoch both
// give none.
std::optional<seal::SecretKey> policy_master_key(Core& core, std::string_view workspace_id) {
  auto epoch = key_max_epoch(core, workspace_id, "", "master");
  if (!epoch || !*epoch) {
    return std::nullopt;
  }
  return load_key(core, workspace_id, "", "master", **epoch);
}

// Signs for members who do not hold the master key. The message binds the workspace, the epoch and
// the exact text, so a signature made for epoch 5 does not fit the same text at epoch 6.
std::string policy_member_signature(const seal::SecretKey& master_key, std::string_view workspace_id,
                                    std::uint64_t epoch, std::string_view doc_text) {
  seal::PolicySigningKey signing;
  seal::derive_policy_signing_key(master_key.view(), signing);
  return seal::policy_signature(
      signing, seal::policy_mac_message(workspace_id, epoch, seal::text_bytes(doc_text)));
}

// Derives the same key pair as policy_member_signature and returns the public half: its holder can
// check policies but not sign them. SecretKey serves here only as the container that key storage
// works with.
seal::SecretKey policy_verify_key_of(const seal::SecretKey& master_key) {
  seal::PolicySigningKey signing;
  seal::derive_policy_signing_key(master_key.view(), signing);
  return seal::SecretKey(seal::KeyView(signing.public_key));
}

std::optional<seal::SecretKey> policy_verify_key(Core& core, std::string_view workspace_id) {
  auto epoch = key_max_epoch(core, workspace_id, "", "policykey");
  if (!epoch || !*epoch) {
    return std::nullopt;
  }
  return load_key(core, workspace_id, "", "policykey", **epoch);
}

std::optional<PolicyDoc> member_checked_policy(Core& core, std::string_view workspace_id) {
  auto trusted = load_policy(core, workspace_id);
  const auto server = kv_signed(core.store, server_key(workspace_id));
  const auto verify_key = policy_verify_key(core, workspace_id);
  // An equal epoch is accepted as well. With a trusted epoch of 4, cloud copies at 4 and 5 go on
  // to the signature check and one at 3 does not.
  if (server && server->sig && verify_key && (!trusted || server->epoch >= trusted->epoch)) {
    seal::PublicKey key{};
    std::copy_n(verify_key->data(), seal::key_size, key.begin());
    const auto message =
        seal::policy_mac_message(workspace_id, server->epoch, seal::text_bytes(server->doc));
    if (seal::policy_signature_valid(key, message, *server->sig)) {
      if (auto doc = read_policy_doc(server->doc)) {
        // Saving before returning raises the trusted epoch, so an older copy is turned away from
        // then on, even if its signature is valid.
        save_policy(core, workspace_id, Trusted{server->epoch, *doc});
        return std::move(*doc);
      }
    }
  }
  // An unsigned, badly signed or older copy from the cloud counts for nothing: the last policy
  // that checked here stays in force.
  if (trusted) {
    return std::move(trusted->doc);
  }
  return std::nullopt;
}

// ---- comparison ----

PolicyComparison compare_policy(Core& core, std::string_view workspace_id,
                                const seal::SecretKey& master_key, const PolicyDoc& current) {
  // Picks the baseline that `current` is measured against. A verified cloud copy newer than the
  // trusted one becomes the trusted policy and the baseline; otherwise the trusted policy is used.
  // If a cloud copy exists but does not count and nothing is trusted, the baseline is an empty
  // document and every right shows up as a gain.
  const auto trusted = load_policy(core, workspace_id);
  const auto server = kv_signed(core.store, server_key(workspace_id));
  if (!server) {
    if (!trusted) {
      return {};
    }
    return outcome_against(trusted->doc, current);
  }
  // publish_policy starts at epoch 1 or higher, so a cloud copy at epoch 0 is not accepted even
  // when nothing is trusted yet.
  const bool fresh = server->epoch > 0 && (!trusted || server->epoch >= trusted->epoch);
  if (fresh && verify_signed(master_key.view(), workspace_id, *server)) {
    if (auto doc = read_policy_doc(server->doc)) {
      const bool equal_now = same_policy(*doc, current);
      // Here the epochs are equal, and the trusted document is kept. publish_policy saves a
      // document at the old epoch before uploading it, so after a failed upload the local one is
      // the later decision and must not be overwritten. With trusted 5, a cloud copy at 5 leaves
      // it alone and one at 6 replaces it.
      if (trusted && trusted->epoch >= server->epoch) {
        return equal_now ? equal_result() : outcome_against(trusted->doc, current);
      }
      save_policy(core, workspace_id, Trusted{server->epoch, *doc});
      return equal_now ? equal_result() : outcome_against(*doc, current);
    }
  }
  // A copy that does not verify or read, or an older one, counts for nothing.
  return outcome_against(trusted ? trusted->doc : PolicyDoc{}, current);
}

// Keeps one open alert per workspace, remembered by the digest of the policy it was raised for.
// Null and empty `changes` both close it.
void policy_alert(Core& core, std::string_view workspace_id, const PolicyDoc& current,
                  const std::vector<PolicyChange>* changes) {
  const std::string key = alert_key(workspace_id);
  const auto stored = kv_string(core.store, key);
  if (!changes || changes->empty()) {
    // The event goes out only if an alert was stored, so repeated calls with nothing to review
    // stay silent.
    if (kv_text(core.store, key)) {
      (void)kv_delete(core.store, key);
      core.events->send_event(
          "policy", json::object{{"workspaceId", workspace_id}, {"review", false}}, std::nullopt);
    }
    return;
  }
  const std::string digest = policy_digest(current);
  // This same policy was already announced. A further change to the roles gives another digest and
  // a new event.
  if (stored && *stored == digest) {
    return;
  }
  (void)kv_set_string(core.store, key, digest);
  core.events->send_event("policy", json::object{{"workspaceId", workspace_id}, {"review", true}},
                          std::nullopt);
}

// ---- what key operations rely on ----

awaitable<Rpc<PolicyDoc>> verified_policy(std::shared_ptr<Core> core, std::string workspace_id) {
  std::shared_ptr<const Workspace> workspace = core->workspaces.record(workspace_id);
  if (!workspace) {
    co_return std::unexpected(unverified());
  }
  PolicyDoc current = workspace_policy(*workspace);
  if (!workspace->me.is_admin) {
    // Outside a team there is no signed policy to check, so the record's own roles are the answer.
    if (!workspace->team) {
      co_return current;
    }
    // A member who is not an admin gets the signed document, never the roles of the workspace
    // record, which nothing has verified.
    auto checked = member_checked_policy(*core, workspace_id);
    if (!checked) {
      co_return std::unexpected(unverified());
    }
    co_return std::move(*checked);
  }
  if (!workspace->team) {
    co_return std::unexpected(unverified());
  }
  auto master_key = policy_master_key(*core, workspace_id);
  if (!master_key) {
    co_return std::unexpected(unverified());
  }
  const PolicyComparison comparison = compare_policy(*core, workspace_id, *master_key, current);
  switch (comparison.outcome) {
  case PolicyComparison::Outcome::equal:
    // The roles match the verified cloud copy, so an alert left from an earlier difference is
    // closed.
    policy_alert(*core, workspace_id, current, nullptr);
    co_return current;
  case PolicyComparison::Outcome::nothing_to_review: {
    // A failed upload is dropped: the roles were trusted locally before it.
    (void)co_await publish_policy(core, workspace_id, std::move(*master_key), current);
    policy_alert(*core, workspace_id, current, nullptr);
    co_return current;
  }
  case PolicyComparison::Outcome::changes:
    break;
  }
  // Someone gained rights that nobody confirmed here. Callers get the trusted document instead of
  // `current`, so the new rights have no effect on keys until they are reviewed.
  policy_alert(*core, workspace_id, current, &comparison.changes);
  // Loaded after the comparison because compare_policy may just have stored a newer cloud copy.
  // With nothing trusted there is no document to fall back on.
  auto trusted = load_policy(*core, workspace_id);
  if (!trusted) {
    co_return std::unexpected(unverified());
  }
  co_return std::move(trusted->doc);
}

awaitable<Rpc<void>> publish_policy(std::shared_ptr<Core> core, std::string workspace_id,
                                    seal::SecretKey master_key, PolicyDoc doc) {
  const auto server = kv_signed(core->store, server_key(workspace_id));
  const auto trusted = load_policy(*core, workspace_id);
  const std::uint64_t base_epoch =
      std::max(server ? server->epoch : 0, trusted ? trusted->epoch : 0);
  // Stored before the upload, so the decision holds here even if the cloud refuses or cannot be
  // reached. With the cloud copy at 6 and the trusted one at 4, it is saved at 6 and the first
  // attempt uses 7.
  save_policy(*core, workspace_id, Trusted{base_epoch, doc});
  const std::string text = policy_doc_text(doc);
  const std::string path = "/v1/workspaces/" + url_encode(workspace_id) + "/policy";
  const RequestScope scope = RequestScope{}.in_workspace(workspace_id);
  std::uint64_t epoch = base_epoch + 1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The mac and the signature both cover the epoch, so they are made again for each attempt.
    auto mac = policy_mac(master_key.view(), workspace_id, epoch, text);
    if (!mac) {
      co_return std::unexpected(rpc_error("internal", "the master key is not 32 bytes"));
    }
    const std::string sig = policy_member_signature(master_key, workspace_id, epoch, text);
    json::object body{{"epoch", epoch}, {"doc", text}, {"mac", *mac}, {"sig", sig}};
    CloudRequest request{"PUT", path, json::value(std::move(body))};
    RpcResult reply = co_await cloud_call_json(core, scope, std::move(request));
    if (reply) {
      (void)kv_set_signed(core->store, server_key(workspace_id), Signed{epoch, text, *mac, sig});
      // Both stored copies now carry the accepted epoch and text, so the next comparison finds
      // them equal without waiting for a pull.
      save_policy(*core, workspace_id, Trusted{epoch, doc});
      co_return Rpc<void>{};
    }
    // Only a conflict can be cured by a higher epoch; other errors go straight back to the caller.
    if (reply.error().code != "conflict") {
      co_return std::unexpected(reply.error());
    }
    // Jumps past the epoch the cloud names. If 7 was refused and the cloud names 9, the next
    // attempt uses 10; with no name, or a lower one, it uses 8.
    if (auto named = policy_epoch_of(reply.error());
        named && *named > 0 && static_cast<std::uint64_t>(*named) > epoch) {
      epoch = static_cast<std::uint64_t>(*named);
    }
    ++epoch;
  }
  // After three conflicts the document stays trusted here at the base epoch, though the cloud did
  // not take it.
  co_return std::unexpected(bilingual_error("conflict", "团队的角色一直在变，请稍后再试",
                                            "The team's roles keep changing; try again in a moment"));
}

// Null when the member is unknown or their role id has no role. The pointer leads into `doc` and
// is valid only as long as that document is.
const PolicyRole* find_role(const PolicyDoc& doc, std::string_view member_id) {
  auto member = doc.members.find(std::string(member_id));
  if (member == doc.members.end()) {
    return nullptr;
  }
  auto role = doc.roles.find(member->second);
  return role == doc.roles.end() ? nullptr : &role->second;
}

std::optional<std::string> policy_role_name(const Workspace& workspace, const PolicyDoc* doc,
                                            std::string_view member_id) {
  if (!doc) {
    return std::nullopt;
  }
  auto member = doc->members.find(std::string(member_id));
  if (member == doc->members.end()) {
    return std::nullopt;
  }
  // The role id comes from the policy and the name from the workspace record, so a member the
  // record has already moved is still shown with the role the policy gives them.
  for (const RoleRec& role : workspace.roles) {
    if (role.id == member->second) {
      return role.name;
    }
  }
  return std::nullopt;
}

// Judged by the policy document alone, so an admin who appears only in the workspace record is not
// included.
std::set<std::string> policy_admins(const PolicyDoc& doc) {
  std::set<std::string> admins;
  for (const auto& [member_id, role_id] : doc.members) {
    const PolicyRole* role = find_role(doc, member_id);
    if (role && role->builtin) {
      admins.insert(member_id);
    }
  }
  return admins;
}

Access role_env_access(const PolicyDoc& doc, std::string_view member_id, std::string_view env_id) {
  return member_access(doc, member_id, env_id);
}

bool owns_shareable_object(const Workspace& workspace, const WsObject& object) {
  return object.type != "pipeline" && owns_object(workspace, object);
}

// Builds the whole queue up front as device and member pairs: first my other devices, then those
// of `members` in id order. `members` should leave out my own id, since the skip of this computer
// applies only to the first loop.
RecipientWalk recipient_walk(
    const Workspace& workspace, std::string_view my_device_id,
    const std::map<std::string, std::string>& members,
    const std::function<std::vector<std::string>(std::string_view member_id)>&
        verified_devices_of) {
  RecipientWalk walk;
  for (const std::string& device : verified_devices_of(workspace.me.member_id)) {
    if (device != my_device_id) {
      walk.queue.emplace_back(device, workspace.me.member_id);
    }
  }
  for (const auto& [member_id, unused] : members) {
    (void)unused;
    for (const std::string& device : verified_devices_of(member_id)) {
      walk.queue.emplace_back(device, member_id);
    }
  }
  return walk;
}

// Hands out a copy of the next pair and moves the cursor in `walk`, so a caller can stop and
// resume. Once the queue is used up, each further call gives none.
std::optional<std::pair<std::string, std::string>> next_recipient(RecipientWalk& walk) {
  if (walk.next >= walk.queue.size()) {
    return std::nullopt;
  }
  return walk.queue[walk.next++];
}

} // namespace lanternix::core
