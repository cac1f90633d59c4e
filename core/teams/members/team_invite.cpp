// "team.invite": the Admin's computer invites a person by address and role, committing to a
// secret nonce it keeps for the reveal; the invited device later shows the code it leads to.
#include "core/core.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/members/approver.hpp"
#include "core/teams/members/team_members.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/sql/chars.hpp"
#include "seal/codes.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

// Checks everything it can locally, then registers the device, verifies the policy and only then
// asks the cloud. The order matters: the request names this device as approver, and the role noted
// afterwards goes into the stored policy. Each failed step ends the call with its own error.
awaitable<RpcResult> team_invite(std::shared_ptr<Core> core, RequestScope scope,
                                 std::string email, std::string role_id) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  // Text that trims to nothing becomes "", which the '@' test below turns away. The lowercased
  // form is both sent to the cloud and returned.
  const std::string address = engines::to_lower_full(trimmed_text(json::value(email)).value_or(""));
  if (address.find('@') == std::string::npos) {
    co_return std::unexpected(
        bilingual_error("bad_request", "邮箱地址不对", "That email address doesn't look right"));
  }
  const std::string workspace_id = current_workspace_id(*core, scope);
  {
    // The role must exist in this computer's copy of the workspace, so a mistyped id is refused
    // before any network call. The block also lets go of that copy before the first co_await.
    const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
    bool known = false;
    for (const RoleRec& role : workspace->roles) {
      known = known || role.id == role_id;
    }
    if (!known) {
      co_return std::unexpected(bilingual_error("not_found", "没有这个角色", "Role not found"));
    }
  }
  if (auto registered = co_await register_device(core); !registered) {
    co_return std::unexpected(registered.error());
  }
  if (auto policy = co_await verified_policy(core, workspace_id); !policy) {
    co_return std::unexpected(policy.error());
  }
  // A fresh nonce for each invitation. The request carries only its commitment; the nonce itself
  // stays here until the reveal.
  const seal::SecretKey nonce = seal::SecretKey::random();
  json::object body{{"email", address},
                    {"roleId", role_id},
                    {"approverDeviceId", device_id(*core)},
                    {"commitment", seal::nonce_commitment(nonce.view())}};
  CloudRequest request{"POST", "/v1/workspaces/" + url_encode(workspace_id) + "/members",
                       json::value(std::move(body))};
  auto reply = co_await cloud_call_json(core, scope, std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  const json::value* pairing = cloud_member(*reply, "pairing");
  // The pairing id is read from the nested "pairing" object first, then from a top-level
  // "pairingId".
  auto pairing_id = pairing ? cloud_text(*pairing, "id") : std::nullopt;
  if (!pairing_id) {
    pairing_id = cloud_text(*reply, "pairingId");
  }
  if (pairing_id && !pairing_id->empty()) {
    // The nonce is stored under the pairing id because the reveal needs this exact value: another
    // nonce would not hash to the commitment already sent.
    if (auto kept = keep_pairing_nonce(*core, *pairing_id, workspace_id, nonce.view()); !kept) {
      co_return std::unexpected(kept.error());
    }
  }
  const json::value* member = cloud_member(*reply, "member");
  // The reply may nest the new member or be the member itself; both shapes are read through one
  // reference.
  const json::value& member_object = member && member->is_object() ? *member : *reply;
  const json::value* member_id = cloud_member(member_object, "id");
  const json::value id = member_id ? *member_id : json::value();
  // Only a text id can be a key in the policy's member map, so a missing or other id notes no role
  // there.
  if (id.is_string()) {
    (void)confirm_member_role(*core, workspace_id, id.get_string(), role_id);
  }
  (void)co_await team_sync(core, scope, true);
  // Built from the call's own values rather than from the synced list. The code is null because it
  // depends on a nonce the invited device has yet to send.
  co_return json::object{{"id", id},         {"userId", nullptr},   {"email", address},
                         {"name", nullptr},  {"roleId", role_id},   {"status", "invited"},
                         {"pairingCode", nullptr}, {"devices", 0}, {"isMe", false}};
}

} // namespace lanternix::core
