#include "core/teams/members/invitations.hpp"

#include "base/base64.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/store/records.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/hex_bytes.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/pairing_records.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/teams/team/team_workspaces.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/codes.hpp"
#include "seal/key_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::asio::awaitable;

namespace {

json::value taken(const json::value& value, std::string_view key) {
  const auto* found = cloud_member(value, key);
  return found ? *found : json::value(nullptr);
}

// 32 random bytes as unpadded base64url.
std::string fresh_device_nonce() {
  const seal::SecretKey nonce = seal::SecretKey::random();
  return seal::b64url_encode_key(nonce.view());
}

json::object pair_mine(const json::value& approver_key, const json::value& commitment) {
  return json::object{{"approverPublicKey", approver_key},
                      {"commitment", commitment},
                      {"deviceNonce", fresh_device_nonce()}};
}

// An invitation accepted here stays "pairing" until this computer took its keys, whatever the
// cloud says of the inviter's side: its person still has to say the inviter accepted the code.
json::value invitation_status(Core& core, const json::value& invite) {
  auto workspace_id = cloud_text(invite, "workspaceId");
  if (workspace_id && !pairing_ended(invite) &&
      answered_pairing(core, invite_join_key(*workspace_id)) == cloud_text(invite, "id")) {
    return "pairing";
  }
  return taken(invite, "status");
}

bool code_shown(const json::value& code) {
  return code.is_string() && code.get_string() != "----";
}

// The code of a pairing this computer answered, from the nonce its approver revealed. A code it
// shows is kept in its record with that nonce: the person's word on it ("team.confirmJoin") then
// stands on what this computer showed, whatever the cloud lists by then.
json::value shown_pairing_code(Core& core, const std::string& id, const std::string& revealed) {
  const std::string key = "pairmine:" + id;
  const auto record = kv_value(core.store, key);
  json::value code = invitee_pairing_code(core, record, id, revealed);
  if (code_shown(code) && record->is_object() && cloud_text(*record, "shownNonce") != revealed) {
    json::object kept = record->as_object();
    kept["shownNonce"] = revealed;
    (void)kv_set_value(core.store, key, kept);
  }
  return code;
}

json::object invitation_entry(Core& core, const json::value& invite) {
  json::value code = nullptr;
  auto id = cloud_text(invite, "id");
  auto nonce = cloud_text(invite, "nonce");
  if (id && nonce) {
    code = shown_pairing_code(core, *id, *nonce);
  }
  return json::object{{"id", taken(invite, "id")},
                      {"workspaceId", taken(invite, "workspaceId")},
                      {"workspaceName", taken(invite, "workspaceName")},
                      {"invitedBy", taken(invite, "invitedBy")},
                      {"roleName", taken(invite, "roleName")},
                      {"expiresAt", taken(invite, "expiresAt")},
                      {"pairingCode", std::move(code)},
                      {"status", invitation_status(core, invite)}};
}

// The approver key as devices publish theirs; none when the record's text is no key.
std::optional<std::string> approver_key_text(const json::value& approver_key) {
  auto text = cloud_text(&approver_key);
  if (!text) {
    return std::nullopt;
  }
  auto key = seal::parse_public_key(*text);
  if (!key) {
    return std::nullopt;
  }
  return base::base64_encode(key->data(), key->size(), base::Padding::without);
}

// The pairing this computer asked for while it already holds the team key, so that an Admin
// confirms it again; none when it asked for none.
std::optional<std::string> confirmation_asked(Core& core, const std::string& workspace_id) {
  auto held = key_max_epoch(core, workspace_id, "", "team");
  if (!held || !*held) {
    return std::nullopt;
  }
  const auto asked = kv_value(core.store, device_pairing_key(workspace_id));
  return asked ? cloud_text(&*asked) : std::nullopt;
}

// The device pairing record is still to be confirmed by an approver.
bool still_to_confirm(const json::value& record) {
  return !pairing_ended(record) && cloud_text(record, "status") != "confirmed";
}

// The device pairing entry of one local team workspace, if the cloud has a pairing for this
// device there that it waits on: any while it holds no team key, else the one it asked for again
// until it is confirmed.
awaitable<std::optional<json::object>> device_pairing_entry(std::shared_ptr<Core> core,
                                                            RequestScope scope,
                                                            std::string workspace_id,
                                                            std::string data) {
  auto held = key_max_epoch(*core, workspace_id, "", "team");
  const auto asked_again = confirmation_asked(*core, workspace_id);
  if (!held || (*held && !asked_again)) {
    co_return std::nullopt;
  }
  boost::system::error_code parse_error;
  const json::value stored = json::parse(data, parse_error);
  const std::string name = parse_error ? "" : cloud_text(stored, "name").value_or("");
  CloudRequest list{"GET", pairings_path(workspace_id), std::nullopt};
  auto pairings = co_await cloud_call_json(core, scope, std::move(list));
  const json::value* mine =
      pairings ? device_pairing_record(*pairings, device_id(*core), asked_again) : nullptr;
  if (mine == nullptr || (asked_again && !still_to_confirm(*mine))) {
    co_return std::nullopt;
  }
  const std::string id = *cloud_text(*mine, "id");
  const std::string key = "pairmine:" + id;
  auto approver = cloud_text(*mine, "approverPublicKey");
  auto commitment = cloud_text(*mine, "commitment");
  if (!kv_value(core->store, key) && approver && commitment) {
    json::object record = pair_mine(json::value(*approver), json::value(*commitment));
    const std::string nonce(record.at("deviceNonce").as_string());
    if (kv_set_value(core->store, key, record)) {
      CloudRequest send{"POST",
                        "/v1/workspaces/" + url_encode(workspace_id) + "/pairings/" +
                            url_encode(id) + "/device-nonce",
                        json::value(json::object{{"nonce", nonce}})};
      (void)co_await cloud_call_json(core, scope, std::move(send));
    }
  }
  json::value code = nullptr;
  if (auto revealed = cloud_text(*mine, "nonce")) {
    code = shown_pairing_code(*core, id, *revealed);
  }
  co_return json::object{
      {"id", id},
      {"workspaceId", workspace_id},
      {"workspaceName", name},
      {"invitedBy", pick_text("你的另一台电脑或 Admin", "Your other computer or an Admin")},
      {"roleName", pick_text("新电脑", "New computer")},
      {"expiresAt", taken(*mine, "expiresAt")},
      {"pairingCode", std::move(code)},
      {"status", "pairing"},
      {"kind", "device"}};
}

awaitable<void> pause_ms(std::int64_t ms) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> invite_pairing_watch(std::shared_ptr<Core> core, std::string invite_id) {
  for (int round = 0; round < invite_timings().watch_rounds.load(); ++round) {
    co_await pause_ms(invite_timings().watch_every_ms.load());
    RequestScope unscoped;
    auto listed = co_await team_invites(core, unscoped);
    if (!listed) {
      continue;
    }
    const json::value* entry = record_with_id(*listed, invite_id);
    if (entry != nullptr && cloud_text(*entry, "status") == "pairing") {
      core->events->emit(RequestScope{}, "invite", *entry);
      continue;
    }
    RequestScope scope;
    if (co_await ws_list(core, scope)) {
      core->events->emit(scope, "workspace",
                         workspace_summary_json(*current_workspace(*core, scope)));
    }
    co_return;
  }
}

// A pull of the workspace, brought into the local list first when it is one this computer is
// joining by invitation; true when this computer then holds a team key of it.
awaitable<Rpc<bool>> pull_team_key(std::shared_ptr<Core> core, RequestScope scope,
                                   const std::string& workspace_id, bool list_first) {
  if (list_first) {
    if (auto spaces = co_await ws_list(core, scope); !spaces) {
      co_return std::unexpected(spaces.error());
    }
  }
  // Until the inviter accepted the code the cloud lists no such workspace for this account.
  if (auto local = load_workspace(*core, workspace_id); !local || !local->team) {
    co_return false;
  }
  if (auto pulled = co_await team_sync(core, scope.in_workspace(workspace_id), true); !pulled) {
    co_return std::unexpected(pulled.error());
  }
  auto held = key_max_epoch(*core, workspace_id, "", "team");
  co_return held && held->has_value();
}

} // namespace

InviteTimings& invite_timings() {
  static InviteTimings timings;
  return timings;
}

json::value invitee_pairing_code(Core& core, const std::optional<json::value>& record,
                                 std::string_view id, std::string_view revealed_nonce) {
  if (!record) {
    return nullptr;
  }
  auto approver_text = cloud_text(*record, "approverPublicKey");
  if (!approver_text) {
    return nullptr;
  }
  auto approver = seal::parse_public_key(*approver_text);
  if (!approver) {
    return nullptr;
  }
  auto revealed = seal::b64_decode_any(revealed_nonce);
  if (!revealed) {
    return nullptr;
  }
  auto commitment_text = cloud_text(*record, "commitment");
  if (!commitment_text) {
    return nullptr;
  }
  auto commitment = hex_bytes(trimmed_text(json::value(*commitment_text)).value_or(""));
  if (!commitment || commitment->size() != SHA256_DIGEST_LENGTH) {
    return "----";
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(revealed->data(), revealed->size(), digest);
  if (CRYPTO_memcmp(digest, commitment->data(), SHA256_DIGEST_LENGTH) != 0) {
    return "----";
  }
  auto device_nonce_text = cloud_text(*record, "deviceNonce");
  if (!device_nonce_text) {
    return nullptr;
  }
  auto device_nonce = seal::b64_decode_any(*device_nonce_text);
  if (!device_nonce) {
    return nullptr;
  }
  std::vector<unsigned char> material = *revealed;
  material.insert(material.end(), device_nonce->begin(), device_nonce->end());
  const seal::KeyPair pair = device_key_pair(core);
  return json::value(seal::pairing_code(id, *approver, pair.public_key, material));
}

awaitable<RpcResult> team_invites(std::shared_ptr<Core> core, RequestScope scope) {
  if (!load_account(*core)) {
    co_return json::array{};
  }
  CloudRequest request{"GET", "/v1/invites", std::nullopt};
  auto invites = co_await cloud_call_json(core, scope, std::move(request));
  if (!invites) {
    co_return std::unexpected(invites.error());
  }
  json::array entries;
  if (invites->is_array()) {
    for (const auto& invite : invites->get_array()) {
      entries.push_back(invitation_entry(*core, invite));
    }
  }
  auto rows =
      core->store.query("SELECT id, data FROM workspaces WHERE team = 1", collect_text_pairs);
  if (rows) {
    for (const auto& row : *rows) {
      auto entry = co_await device_pairing_entry(core, scope, row.first, row.second);
      if (entry) {
        entries.push_back(std::move(*entry));
      }
    }
  }
  co_return entries;
}

awaitable<RpcResult> team_accept_invite(std::shared_ptr<Core> core, RequestScope scope,
                                        std::string invite_id) {
  // Nothing of a refused acceptance stays: a later one starts from a fresh record, and a device
  // identity made for this one (signed out, or after the device was removed) goes with it.
  const bool had_identity = device_identity_stored(*core);
  bool wrote_record = false;
  auto refused = [&](RpcError error) -> RpcResult {
    if (wrote_record) {
      (void)kv_delete(core->store, "pairmine:" + invite_id);
    }
    if (!had_identity) {
      delete_device_identity(*core);
    }
    return std::unexpected(std::move(error));
  };
  if (auto registered = co_await register_device(core); !registered) {
    co_return refused(registered.error());
  }
  CloudRequest request{"GET", "/v1/invites", std::nullopt};
  auto invites = co_await cloud_call_json(core, scope, std::move(request));
  if (!invites) {
    co_return refused(invites.error());
  }
  const json::value* invite = record_with_id(*invites, invite_id);
  if (invite == nullptr) {
    co_return refused(
        bilingual_error("not_found", "这个邀请已经不在了", "This invite no longer exists"));
  }
  json::object record =
      pair_mine(taken(*invite, "approverPublicKey"), taken(*invite, "commitment"));
  const std::string nonce(record.at("deviceNonce").as_string());
  if (auto stored = kv_set_value(core->store, "pairmine:" + invite_id, record); !stored) {
    co_return refused(stored.error());
  }
  wrote_record = true;
  CloudRequest accept{
      "POST", "/v1/invites/" + url_encode(invite_id) + "/accept",
      json::value(json::object{{"deviceId", device_id(*core)}, {"deviceNonce", nonce}})};
  if (auto accepted = co_await cloud_call_json(core, scope, std::move(accept)); !accepted) {
    co_return refused(accepted.error());
  }
  // The inviter's key counts only once the person says the inviter accepted the code
  // ("team.confirmJoin"): until then the cloud could be the one answering as the inviter.
  if (auto workspace_id = cloud_text(*invite, "workspaceId")) {
    (void)kv_set_value(core->store, invite_join_key(*workspace_id), json::value(invite_id));
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto listed = co_await team_invites(core, scope);
    if (!listed) {
      co_return std::unexpected(listed.error());
    }
    const json::value* entry = record_with_id(*listed, invite_id);
    if (entry != nullptr && !taken(*entry, "pairingCode").is_null()) {
      co_return *entry;
    }
    co_await pause_ms(invite_timings().quick_wait_ms.load());
  }
  auto listed = co_await team_invites(core, scope);
  if (!listed) {
    co_return std::unexpected(listed.error());
  }
  const json::value* entry = record_with_id(*listed, invite_id);
  json::value answer = entry != nullptr
                           ? *entry
                           : json::value(json::object{{"id", invite_id}, {"status", "pairing"}});
  auto alive = core->self_ref.get() ? core->self_ref.get()->lock() : nullptr;
  if (alive) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, invite_pairing_watch(std::move(alive), invite_id), asio::detached);
  }
  co_return answer;
}

awaitable<RpcResult> team_ask_confirmation(std::shared_ptr<Core> core, RequestScope scope) {
  const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
  if (!workspace || !workspace->team) {
    co_return std::unexpected(
        bilingual_error("bad_request", "这不是团队工作区", "This isn't a team workspace"));
  }
  // A pairing asked for before this computer held the team key, or one an approver has since
  // confirmed, is over: it keeps no new request from being made.
  if (auto earlier = confirmation_asked(*core, workspace->id)) {
    CloudRequest list{"GET", pairings_path(workspace->id), std::nullopt};
    auto pairings = co_await cloud_call_json(core, scope, std::move(list));
    if (!pairings) {
      co_return std::unexpected(pairings.error());
    }
    const json::value* record = device_pairing_record(*pairings, device_id(*core), *earlier);
    if (record == nullptr || !still_to_confirm(*record)) {
      (void)kv_delete(core->store, device_pairing_key(workspace->id));
    }
  }
  auto asked = co_await ask_device_pairing(core, scope, workspace->id);
  if (!asked) {
    co_return std::unexpected(asked.error());
  }
  if (!*asked) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "这台电脑已经在等一次确认了：先在这里确认那次配对",
        "This computer is already waiting for a confirmation: finish that pairing here first"));
  }
  co_return json::object{{"pairingId", **asked}};
}

awaitable<RpcResult> team_confirm_join(std::shared_ptr<Core> core, RequestScope scope,
                                       std::string workspace_id, std::string pairing_id) {
  const bool invitation = answered_pairing(*core, invite_join_key(workspace_id)) == pairing_id;
  const auto record = kv_value(core->store, "pairmine:" + pairing_id);
  if (!record ||
      (!invitation && answered_pairing(*core, device_pairing_key(workspace_id)) != pairing_id)) {
    co_return std::unexpected(
        bilingual_error("not_found", "这个配对已经结束了", "This pairing has ended"));
  }
  // A computer that holds the team key asked only so that an Admin ties its key to its member:
  // it takes nothing from this pairing, so no approver key is pinned on the person's word.
  if (!invitation && confirmation_asked(*core, workspace_id) == pairing_id) {
    (void)kv_delete(core->store, device_pairing_key(workspace_id));
    co_return json::object{{"joined", true}};
  }
  // The code the person confirms is the one this computer showed: an accepted invitation may
  // have left the cloud's list by now.
  auto revealed = cloud_text(*record, "shownNonce");
  auto approver = approver_key_text(taken(*record, "approverPublicKey"));
  if (!revealed || !approver ||
      !code_shown(invitee_pairing_code(*core, record, pairing_id, *revealed))) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "这台电脑还没有显示 4 位码，没有可以确认的",
        "This computer isn't showing a 4-digit code yet, so there is nothing to confirm"));
  }
  // The pin holds only if the approver's keys come with it: a key pinned while the other side
  // has not yet accepted the code would let whoever posed as it grant keys later.
  const bool added = pin_granter_key(*core, workspace_id, *approver);
  auto joined = co_await pull_team_key(core, scope, workspace_id, invitation);
  if (joined && *joined) {
    if (invitation) {
      (void)kv_delete(core->store, invite_join_key(workspace_id));
    }
    co_return json::object{{"joined", true}};
  }
  if (added) {
    unpin_granter_key(*core, workspace_id, *approver);
  }
  if (!joined) {
    co_return std::unexpected(joined.error());
  }
  co_return std::unexpected(
      invitation
          ? bilingual_error("pairing_unconfirmed",
                            "邀请你的人还没有接受这个码：等对方在 Lanternix 里输入它，再回来确认",
                            "Whoever invited you hasn't accepted this code yet: once they have "
                            "entered it in Lanternix, confirm here")
          : bilingual_error("pairing_unconfirmed",
                            "另一台电脑还没有接受这个码：先在那台电脑上输入它，再回来确认",
                            "Your other computer hasn't accepted this code yet: enter it there "
                            "first, then confirm here"));
}

} // namespace lanternix::core
