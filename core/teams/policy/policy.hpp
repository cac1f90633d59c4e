// The role policy of a team workspace as an Admin's computer trusts it. The roles and members the
// cloud hands out decide who receives which keys, so they are not taken on the cloud's word: this
// computer keeps the policy an Admin confirmed (`Trusted`, kv "policy:{ws}"), accepts a newer one
// from the cloud (`Signed`, kv "policysrv:{ws}") only under a valid MAC of the workspace's master
// key, and compares the roles it holds now with it before granting or re-sealing keys by role.
//
// Changes that only take access away are signed and published at once; changes that give someone
// more access wait for an Admin's review ("team.policy") and confirmation ("team.policyConfirm").
// Until then `verified_policy` answers the last trusted policy. A computer whose member is not an
// Admin never reviews: it uses the roles it holds.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/signed.hpp"
#include "core/workspaces/workspace.hpp"
#include "seal/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::core {

struct Core;

// ---- documents ----

// The policy of the workspace's roles and members as the record holds them now: a builtin role is
// {builtin, export, no access}, any other its export flag and its read and write entries.
PolicyDoc workspace_policy(const Workspace& workspace);

// The compact JSON text that is signed, uploaded and hashed: {"roles", "members"}, every map in
// byte order of its keys, no white space.
std::string policy_doc_text(const PolicyDoc& doc);
// Lower-case hexadecimal SHA-256 of `policy_doc_text` (64 characters).
std::string policy_digest(const PolicyDoc& doc);
// Same roles (ids, builtin, export, access; a null access counts as empty) and same members.
bool same_policy(const PolicyDoc& a, const PolicyDoc& b);

// ---- storage ----

// The trusted policy of the workspace; none when missing or unreadable.
std::optional<Trusted> load_policy(Core& core, std::string_view workspace_id);
// Upserts "policy:{ws}"; a store error is dropped.
void save_policy(Core& core, std::string_view workspace_id, const Trusted& trusted);

// The newest epoch of the workspace's "master" key held here; none without it.
std::optional<seal::SecretKey> policy_master_key(Core& core, std::string_view workspace_id);

// ---- members' check ----

// The Ed25519 signature (seal/policy_sign.hpp) of the policy text at the epoch, under the key
// derived from the master key.
std::string policy_member_signature(const seal::SecretKey& master_key, std::string_view workspace_id,
                                    std::uint64_t epoch, std::string_view doc_text);
// The public half of the signing key derived from the master key, in a key's 32 bytes.
seal::SecretKey policy_verify_key_of(const seal::SecretKey& master_key);
// The public half of that key as a member's computer received it (slot "policykey", the master
// key's epoch); none before a paired device granted it.
std::optional<seal::SecretKey> policy_verify_key(Core& core, std::string_view workspace_id);
// On a computer without the master key: the cloud's copy when its signature checks under the
// received key and its epoch is not older than the last one checked here (which it then
// replaces), else that last one; none when nothing ever checked.
std::optional<PolicyDoc> member_checked_policy(Core& core, std::string_view workspace_id);

// ---- comparison ----

struct EnvChange {
  std::string env_id;
  Access before = Access::none;
  Access now = Access::none; // always greater than before
};

// One member whose access grew.
struct PolicyChange {
  std::string member_id;
  std::vector<EnvChange> envs;
  bool admin = false;       // the member's role became builtin
  bool export_data = false; // the member gained export without becoming Admin
};

struct PolicyComparison {
  enum class Outcome { equal, nothing_to_review, changes };
  Outcome outcome = Outcome::nothing_to_review;
  std::vector<PolicyChange> changes; // non-empty only with `changes`
};

// Compares `current` with the verified server copy or the trusted policy; a server copy whose MAC
// verifies and whose epoch is not older than the trusted one becomes the trusted policy here.
PolicyComparison compare_policy(Core& core, std::string_view workspace_id,
                                const seal::SecretKey& master_key, const PolicyDoc& current);

// Stores or clears the review alert ("policyalert:{ws}") and emits "policy" {workspaceId, review}
// once per distinct reviewed state. `changes` null or empty: nothing waits.
void policy_alert(Core& core, std::string_view workspace_id, const PolicyDoc& current,
                  const std::vector<PolicyChange>* changes);

// ---- what key operations rely on ----

// The policy an operation that grants, re-seals or shares keys by role may rely on:
// - a computer whose member is not an Admin: the roles it holds, unchecked;
// - an Admin's computer: the current roles when they are equal to or lose access against the
//   trusted policy (publishing them), the last trusted policy while a gain waits for review;
// - "policy_unverified" for an Admin without the master key, a Personal workspace, or a review
//   pending with no trusted policy at all.
boost::asio::awaitable<Rpc<PolicyDoc>> verified_policy(std::shared_ptr<Core> core,
                                                       std::string workspace_id);

// Trusts `doc` locally, then signs and uploads it with the next epoch (PUT …/policy); a conflict
// naming the cloud's "policyEpoch" signs again above it, three attempts in all.
boost::asio::awaitable<Rpc<void>> publish_policy(std::shared_ptr<Core> core,
                                                 std::string workspace_id,
                                                 seal::SecretKey master_key, PolicyDoc doc);

// The member's role through members then roles; null when either is missing.
const PolicyRole* find_role(const PolicyDoc& doc, std::string_view member_id);
// The name the workspace record gives the member's role in the document; none without a
// document, a role there, or a role of that id in the record.
std::optional<std::string> policy_role_name(const Workspace& workspace, const PolicyDoc* doc,
                                            std::string_view member_id);
// The members whose role in the document is the built-in one.
std::set<std::string> policy_admins(const PolicyDoc& doc);
// None without a role; write for a builtin role; else the role's entry, none when missing.
Access role_env_access(const PolicyDoc& doc, std::string_view member_id, std::string_view env_id);
// False for a pipeline (it rides on its connection's keys), else whether I own the object.
bool owns_shareable_object(const Workspace& workspace, const WsObject& object);

// The devices a workspace's keys go to, one (device id, member id) at a time: first my other
// verified devices (this computer's excluded), then each given member's verified devices in map
// order. `verified_devices_of` answers the verified device ids of one member.
struct RecipientWalk {
  std::vector<std::pair<std::string, std::string>> queue;
  std::size_t next = 0;
};
RecipientWalk recipient_walk(
    const Workspace& workspace, std::string_view my_device_id,
    const std::map<std::string, std::string>& members,
    const std::function<std::vector<std::string>(std::string_view member_id)>&
        verified_devices_of);
std::optional<std::pair<std::string, std::string>> next_recipient(RecipientWalk& walk);

// ---- requests ----

// "team.policy": {"state": "ok", "changes": []} or {"state": "review", "digest", "changes"}.
boost::asio::awaitable<RpcResult> team_policy(std::shared_ptr<Core> core, RequestScope scope);
// "team.policyConfirm": publishes the reviewed roles when `digest` still names them.
boost::asio::awaitable<RpcResult> team_policy_confirm(std::shared_ptr<Core> core,
                                                      RequestScope scope, std::string digest);

} // namespace lanternix::core
