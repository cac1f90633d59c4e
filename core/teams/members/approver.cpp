/*
 * Runs the approving computer's side of pairing by a short code, and hands keys to the new device
 * once the typed code matches. Listing device pairings moves them forward: it commits to a nonce,
 * then binds the joining device's key and nonce, reveals its own nonce and works out the code.
 * Both confirm functions look the pairing up in the cloud again, compare codes in `matching_code`
 * and finish in `grant_paired_device`. Between calls the progress lives in the store, as a
 * `pairing_nonces` row and a "pairbind:" kv entry; without the nonce row there is no code.
 */
#include "core/teams/members/approver.hpp"

#include "base/text.hpp"
#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/hex_bytes.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/members/pairing_member.hpp"
#include "core/teams/pairing_records.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/team/team_create.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "seal/codes.hpp"
#include "seal/key_text.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The id is percent-encoded because it comes from the cloud or the caller; `step` is appended as
// it is, so pass only fixed words such as "commit", "reveal" or "confirm".
std::string pairing_path(std::string_view workspace_id, std::string_view pairing_id,
                         std::string_view step) {
  return pairings_path(workspace_id) + "/" + url_encode(pairing_id) + "/" + std::string(step);
}

std::string bind_key(std::string_view pairing_id) {
  return "pairbind:" + std::string(pairing_id);
}

// None covers both a failed query and a pairing this computer holds no nonce for; in either case
// it cannot work out a code.
std::optional<std::string> stored_nonce(Core& core, std::string_view pairing_id) {
  auto rows = core.store.query(
      "SELECT nonce FROM pairing_nonces WHERE pairing_id = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, pairing_id);
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  return rows->front();
}

// Missing, null and non-boolean values all count as false, so the text "true" is false too.
bool flag_true(const json::value& record, std::string_view key) {
  const auto* value = cloud_member(record, key);
  return value && value->is_bool() && value->get_bool();
}

// A device pairing record that carries the revealed nonce but no nonceRevealed counts as revealed.
void fill_revealed(json::value& record) {
  auto* object = record.if_object();
  if (!object) {
    return;
  }
  const auto* revealed = object->if_contains("nonceRevealed");
  // An explicit false is kept; only a missing or null flag is derived. A record with a nonce and
  // no flag becomes true, one with neither becomes false. This keeps `approver_pairing_code` from
  // revealing a second time.
  if (revealed == nullptr || revealed->is_null()) {
    const auto* nonce = object->if_contains("nonce");
    (*object)["nonceRevealed"] = nonce != nullptr && !nonce->is_null();
  }
}

// Only the ASCII digits of what the person typed, in order.
std::string typed_digits(std::string_view code) {
  // Spaces and dashes may be typed freely: "12-34" and "12 34" both give "1234". Full-width digits
  // are dropped, not converted.
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  return digits;
}

// The views are not copies and are read after a `co_await`, so they must point at text that
// outlives the coroutine, such as string literals.
struct MismatchTexts {
  std::string_view void_zh, void_en, mismatch_zh, mismatch_en;
};

// Reports the mismatch to the cloud, which counts misses and voids the pairing at its limit.
awaitable<RpcError> report_mismatch(std::shared_ptr<Core> core, RequestScope scope,
                                    std::string path, MismatchTexts texts) {
  CloudRequest request{"POST", std::move(path), json::value(json::object{{"match", false}})};
  auto reply = co_await cloud_call_json(core, scope, std::move(request));
  // When the report itself fails, the caller gets the cloud's error in place of the mismatch text.
  if (!reply) {
    co_return reply.error();
  }
  // "void" means that this miss ended the pairing; after any other status the person can type the
  // code again.
  if (cloud_text(*reply, "status") == "void") {
    co_return bilingual_error("pairing_void", texts.void_zh, texts.void_en);
  }
  co_return bilingual_error("pairing_mismatch", texts.mismatch_zh, texts.mismatch_en);
}

// PUT the grants, then report the match: the cloud's reply to the confirmation.
awaitable<RpcResult> grant_and_confirm(std::shared_ptr<Core> core, RequestScope scope,
                                       std::string workspace_id, std::string pairing_id,
                                       json::array grants) {
  // The upload goes first so that a pairing reported as matched already has its keys in the cloud.
  // If the upload fails, no match is reported.
  CloudRequest put{"PUT", "/v1/workspaces/" + url_encode(workspace_id) + "/keys",
                   json::value(json::object{{"grants", std::move(grants)}})};
  if (auto stored = co_await cloud_call_json(core, scope, std::move(put)); !stored) {
    co_return std::unexpected(stored.error());
  }
  CloudRequest confirm{"POST", pairing_path(workspace_id, pairing_id, "confirm"),
                       json::value(json::object{{"match", true}})};
  co_return co_await cloud_call_json(core, scope, std::move(confirm));
}

Rpc<void> append_grant(json::array& grants, Core& core, std::string_view workspace_id,
                       std::string_view scope, std::string_view slot, std::int64_t epoch,
                       std::string_view device_id, std::string_view device_public_key) {
  // A key this computer does not hold is skipped and counts as success, so the device simply gets
  // fewer grants. A device key that cannot be sealed to is an error and stops the caller's whole
  // collection.
  auto key = load_key(core, workspace_id, scope, slot, epoch);
  if (!key) {
    return {};
  }
  auto grant =
      seal_to_device(core, workspace_id, scope, slot, epoch, device_id, device_public_key, *key);
  if (!grant) {
    return std::unexpected(grant.error());
  }
  grants.push_back(std::move(*grant));
  return {};
}

} // namespace

Rpc<void> keep_pairing_nonce(Core& core, std::string_view pairing_id, std::string_view workspace_id,
                             std::span<const unsigned char, 32> nonce) {
  // The nonce is stored as lower-case hex, the form `approver_pairing_code` decodes again with
  // `hex_bytes`.
  auto stored = core.store.execute(
      "INSERT OR REPLACE INTO pairing_nonces (pairing_id, ws, nonce) VALUES (?, ?, ?)", pairing_id,
      workspace_id, base::lower_hex(nonce));
  if (!stored) {
    return std::unexpected(stored.error());
  }
  return {};
}

// Results are ignored. Losing the nonce row alone is enough to end the pairing here, since no code
// can be worked out without it; the binding goes with it because it has no use afterwards.
void forget_pairing_nonce(Core& core, std::string_view pairing_id) {
  (void)core.store.execute("DELETE FROM pairing_nonces WHERE pairing_id = ?", pairing_id);
  (void)kv_delete(core.store, bind_key(pairing_id));
}

// Steps run in a fixed order: own nonce, binding, swap check, reveal, code. None stands for every
// failure on the way, a refused reveal included. It can be called again for the same pairing: a
// stored binding is reused, and the reveal is skipped once the record is flagged as revealed.
awaitable<std::optional<ApproverCode>> approver_pairing_code(std::shared_ptr<Core> core,
                                                             RequestScope scope,
                                                             std::string workspace_id,
                                                             json::value record) {
  const auto id = cloud_text(record, "id");
  if (!id) {
    co_return std::nullopt;
  }
  const auto nonce_hex = stored_nonce(*core, *id);
  if (!nonce_hex) {
    co_return std::nullopt;
  }
  const bool revealed = flag_true(record, "nonceRevealed");
  const auto record_key = cloud_text(record, "devicePublicKey");
  const auto record_nonce = cloud_text(record, "deviceNonce");
  std::string bound_key;
  std::string bound_nonce;
  const auto binding = kv_value(core->store, bind_key(*id));
  const auto binding_key = binding ? cloud_text(*binding, "devicePublicKey") : std::nullopt;
  const auto binding_nonce = binding ? cloud_text(*binding, "deviceNonce") : std::nullopt;
  // The first key and nonce seen for a pairing are the ones that count. Later calls take them from
  // the store, even when the record no longer carries them.
  if (binding_key && binding_nonce) {
    bound_key = *binding_key;
    bound_nonce = *binding_nonce;
  } else {
    // Nothing is bound until both values are present, so a half-filled record cannot fix one
    // without the other.
    if (!record_key || !record_nonce) {
      co_return std::nullopt;
    }
    const json::object bind{{"devicePublicKey", *record_key}, {"deviceNonce", *record_nonce}};
    // Without a stored binding there must be no reveal: a later record could then bring another
    // key or nonce after our nonce is known.
    if (!kv_set_value(core->store, bind_key(*id), bind)) {
      co_return std::nullopt;
    }
    bound_key = *record_key;
    bound_nonce = *record_nonce;
  }
  // A key or nonce swapped after binding never yields a code.
  if ((record_key && *record_key != bound_key) || (record_nonce && *record_nonce != bound_nonce)) {
    co_return std::nullopt;
  }
  const auto nonce = hex_bytes(*nonce_hex);
  if (!nonce || nonce->size() != seal::key_size) {
    co_return std::nullopt;
  }
  // The reveal must come after the binding. Four digits allow only 10,000 codes, so anyone who
  // knew our nonce before fixing their own key and nonce could search for values that lead to a
  // wanted code.
  if (!revealed) {
    const std::string sent = seal::b64url_encode_key(seal::KeyView(nonce->data(), seal::key_size));
    CloudRequest reveal{"POST", pairing_path(workspace_id, *id, "reveal"),
                        json::value(json::object{{"nonce", sent}})};
    if (auto answered = co_await cloud_call_json(core, scope, std::move(reveal)); !answered) {
      co_return std::nullopt;
    }
  }
  auto device_nonce = seal::b64_decode_any(bound_nonce);
  auto joining_key = seal::parse_public_key(bound_key);
  if (!device_nonce || !joining_key) {
    co_return std::nullopt;
  }
  // The order matters: this computer's nonce first, then the joining device's. Both sides must
  // join them alike, or their codes differ for an honest pairing.
  std::vector<unsigned char> material(nonce->begin(), nonce->end());
  material.insert(material.end(), device_nonce->begin(), device_nonce->end());
  const seal::KeyPair mine = device_key_pair(*core);
  std::string code = seal::pairing_code(*id, mine.public_key, *joining_key, material);
  // The bound key is returned with the code so that callers seal to the key the code was computed
  // from and not to the record's text.
  co_return ApproverCode{std::move(code), std::move(bound_key)};
}

// Collects grants for the connections and tunnels this member can reach, for a further computer of
// the same member. An unknown workspace or one without a team gives an empty list, not an error.
Rpc<json::array> own_device_object_grants(Core& core, std::string_view workspace_id,
                                          std::string_view device_id,
                                          std::string_view device_public_key) {
  const std::shared_ptr<const Workspace> workspace = core.workspaces.record(workspace_id);
  json::array grants;
  if (!workspace || !workspace->team) {
    return grants;
  }
  for (const WsObject& object : workspace->objects) {
    if (object.type != "connection" && object.type != "tunnel") {
      continue;
    }
    // An owner has write access whatever the roles say. For others the lower of object and
    // environment access applies: write on the object with none on the environment gives none, and
    // the object is skipped. `std::min` needs `Access` to be ordered from none up to write.
    Access level = Access::write;
    if (!owns_object(*workspace, object)) {
      level = std::min(object_access(*workspace, object), env_access(*workspace, object.env_id));
    }
    if (level == Access::none) {
      continue;
    }
    // A tunnel yields at most a read grant, even with write access. A connection yields two with
    // write access and one otherwise.
    std::vector<std::string_view> slots{"read"};
    if (object.type == "connection" && level == Access::write) {
      slots.push_back("write");
    }
    for (std::string_view slot : slots) {
      // Only the key at the object's current epoch is offered; older epochs are not.
      if (auto added = append_grant(grants, core, workspace_id, object.id, slot, object.epoch,
                                    device_id, device_public_key);
          !added) {
        return std::unexpected(added.error());
      }
    }
  }
  return grants;
}

namespace {

struct PairingTexts {
  RpcError not_ready; // no code here: not answered yet, another approver, or a swapped key
  MismatchTexts mismatch;
};

// Our code for the record when it equals the typed digits; otherwise the refusal, after the
// mismatch was reported to the cloud.
awaitable<Rpc<ApproverCode>> matching_code(std::shared_ptr<Core> core, RequestScope scope,
                                           std::string workspace_id, std::string pairing_id,
                                           json::value record, std::string typed,
                                           PairingTexts texts) {
  auto ours = co_await approver_pairing_code(core, scope, workspace_id, std::move(record));
  // Having no code is not a miss: nothing is reported to the cloud, so the attempt does not count
  // towards its limit.
  if (!ours) {
    co_return std::unexpected(texts.not_ready);
  }
  // `ours->code` is compared with the digits only, so separators in the typed text never cause a
  // miss.
  if (typed_digits(typed) != ours->code) {
    std::string path = pairing_path(workspace_id, pairing_id, "confirm");
    RpcError refused = co_await report_mismatch(core, scope, std::move(path), texts.mismatch);
    co_return std::unexpected(std::move(refused));
  }
  co_return std::move(*ours);
}

struct PairedDevice {
  std::string member_id;
  std::string device_id;
  // The key bound during pairing, taken from the `ApproverCode` that matched; the grants are
  // sealed to it and it is the key marked as verified.
  std::string bound_key;
  // For a new computer: my member id. Its own keys go with it, and another member's computer
  // gets keys only from an Admin by the verified roles. None for an invitation.
  std::optional<std::string> approving_member;
};

// The keys the device may hold, by the verified roles, uploaded and the match reported; then
// its key counts as verified and the pairing's nonce is forgotten. A failure changes nothing
// here, so the same code can be confirmed again.
awaitable<RpcResult> grant_paired_device(std::shared_ptr<Core> core, RequestScope scope,
                                         std::string workspace_id, std::string pairing_id,
                                         PairedDevice paired) {
  // Roles come from the verified policy and not from the pairing record, as they decide who
  // receives the master key.
  auto policy = co_await verified_policy(core, workspace_id);
  if (!policy) {
    co_return std::unexpected(policy.error());
  }
  // An empty optional equals no string, so an invitation is never an own device. With approver
  // "m1", a device of "m1" is an own device, while one of "m2" needs "m1" to hold the built-in
  // role. An invitation skips that check here because `team_confirm_pairing` has already required
  // an Admin.
  const bool own_device = paired.approving_member == paired.member_id;
  if (paired.approving_member && !own_device) {
    const PolicyRole* mine = find_role(*policy, *paired.approving_member);
    if (!(mine && mine->builtin)) {
      co_return std::unexpected(bilingual_error("forbidden",
                                                "只有 Admin 可以修改环境、角色和团队设置",
                                                "Only Admins can change environments, roles and "
                                                "team settings"));
    }
  }
  // A member without a role in the policy still gets the team keys; only the built-in role adds
  // the master key.
  const PolicyRole* role = find_role(*policy, paired.member_id);
  auto grants = team_key_grants(*core, workspace_id, role && role->builtin, paired.device_id,
                                paired.bound_key);
  if (!grants) {
    co_return std::unexpected(grants.error());
  }
  // Object keys are added only for the approver's own new computer. Another member's device leaves
  // here with the team keys, plus the master key where the role allows it.
  if (own_device) {
    auto own = own_device_object_grants(*core, workspace_id, paired.device_id, paired.bound_key);
    if (!own) {
      co_return std::unexpected(own.error());
    }
    for (auto& grant : *own) {
      grants->push_back(std::move(grant));
    }
  }
  // This is the turning point: the local records below are written only after the cloud took both
  // the grants and the match. On failure the nonce and binding stay, which is what lets the same
  // code be tried again.
  auto confirmed =
      co_await grant_and_confirm(core, scope, workspace_id, pairing_id, std::move(*grants));
  if (!confirmed) {
    co_return std::unexpected(confirmed.error());
  }
  mark_device_verified(*core, workspace_id, paired.bound_key, paired.member_id);
  // The same test decided above whether the master key was among the grants, so the two must stay
  // in step.
  if (role && role->builtin) {
    note_master_holders(*core, workspace_id, {paired.member_id});
  }
  readmit_member(*core, workspace_id, paired.member_id, paired.bound_key);
  forget_pairing_nonce(*core, pairing_id);
  // The attestation lets the other computers of the team trust the device too; without it they
  // wait for their own confirmation, so its failure costs nothing here.
  std::vector<DeviceEntry> attested{{paired.member_id, paired.device_id, paired.bound_key}};
  (void)co_await put_device_attests(core, workspace_id, std::move(attested));
  co_return std::move(*confirmed);
}

} // namespace

// Lists device pairings, and advances them as a side effect. One call may commit to a nonce; once
// the new computer has answered with its own, a later call binds, reveals and sets `codeReady`.
// The caller therefore has to list repeatedly until the code is ready.
awaitable<RpcResult> team_device_pairings(std::shared_ptr<Core> core, RequestScope scope) {
  const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
  if (!workspace || !workspace->team) {
    co_return json::array{};
  }
  const std::string workspace_id = workspace->id;
  const std::string my_member = workspace->me.member_id;
  const bool admin = workspace->me.is_admin;
  // Without a team key there is nothing to hand over, so the list is empty and the cloud is not
  // asked. A failed read is returned as an error and not taken for having no key.
  auto held = key_max_epoch(*core, workspace_id, "", "team");
  if (!held) {
    co_return std::unexpected(held.error());
  }
  if (!*held) {
    co_return json::array{};
  }
  CloudRequest list{"GET", pairings_path(workspace_id), std::nullopt};
  auto pairings = co_await cloud_call_json(core, scope, std::move(list));
  if (!pairings) {
    co_return std::unexpected(pairings.error());
  }
  json::array entries;
  if (!pairings->is_array()) {
    co_return entries;
  }
  const std::string my_device = device_id(*core);
  // The roles the grant would rely on, asked for once the first entry is listed.
  std::optional<Rpc<PolicyDoc>> policy;
  for (const json::value& listed : pairings->get_array()) {
    json::value record = listed;
    // Leaves out pairings of other kinds and this computer's own request, which it cannot approve
    // itself.
    if (cloud_text(record, "kind") != "device" || cloud_text(record, "deviceId") == my_device) {
      continue;
    }
    // Members see their own new computers, Admins see everyone's. This only filters the list;
    // `grant_paired_device` checks the role again by the verified policy.
    if (cloud_text(record, "memberId") != my_member && !admin) {
      continue;
    }
    const auto* approver = cloud_member(record, "approverDeviceId");
    const auto id = cloud_text(record, "id");
    // No approver yet, or still open: this computer offers itself. Without an id there is no path
    // to commit to, so the record is skipped.
    if (approver == nullptr || approver->is_null() || cloud_text(record, "status") == "open") {
      if (!id) {
        continue;
      }
      // A `SecretKey` serves here as a source of fresh random bytes for the nonce. Only its
      // commitment is sent now; the nonce itself follows in the reveal, after the other side's
      // values are bound.
      const seal::SecretKey nonce = seal::SecretKey::random();
      const std::string commitment = seal::nonce_commitment(nonce.view());
      CloudRequest commit{
          "POST", pairing_path(workspace_id, *id, "commit"),
          json::value(json::object{{"approverDeviceId", my_device}, {"commitment", commitment}})};
      // The nonce is kept only once the cloud accepted its commitment, so a refused commit does
      // not replace one stored earlier. A refusal does not end the listing, but a nonce that
      // cannot be stored does.
      if (auto committed = co_await cloud_call_json(core, scope, std::move(commit)); committed) {
        if (auto kept = keep_pairing_nonce(*core, *id, workspace_id, nonce.view()); !kept) {
          co_return std::unexpected(kept.error());
        }
      }
    } else if (cloud_text(approver) != my_device) {
      // Another computer is the approver, and the nonce behind its commitment is not held here.
      continue;
    }
    const auto* device_nonce = cloud_member(record, "deviceNonce");
    // The new computer has not answered yet, so there is nothing to bind and the pairing is not
    // listed.
    if (device_nonce == nullptr || device_nonce->is_null()) {
      continue;
    }
    // Asked for at most once per listing. A failure is remembered as well, and the remaining
    // entries are then built without a policy.
    if (!policy) {
      policy = co_await verified_policy(core, workspace_id);
    }
    const PairingMember who =
        pairing_member(*core, *workspace, *policy ? &**policy : nullptr, record);
    // A record naming someone other than its member gets no code, so it is never confirmed.
    bool code_ready = false;
    if (who.as_listed) {
      fill_revealed(record);
      // The record is passed as a copy because the entry below still reads it.
      code_ready = (co_await approver_pairing_code(core, scope, workspace_id, record)).has_value();
    }
    entries.push_back(json::object{
        {"id", record.at("id")},
        {"memberEmail", who.email ? json::value(*who.email) : json::value()},
        {"deviceLabel",
         cloud_member(record, "deviceLabel") ? record.at("deviceLabel") : json::value()},
        {"expiresAt", cloud_member(record, "expiresAt") ? record.at("expiresAt") : json::value()},
        {"codeReady", code_ready},
        {"memberRole", who.role_name ? json::value(*who.role_name) : json::value()},
        {"memberAdmin", who.admin},
        {"isMe", who.is_me}});
  }
  co_return entries;
}

// Confirms a new computer of this member or, for an Admin, of another member. The record is
// fetched afresh, so a pairing that ended since it was listed is refused before any code is
// compared.
awaitable<RpcResult> team_confirm_device(std::shared_ptr<Core> core, RequestScope scope,
                                         std::string pairing_id, std::string code) {
  const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
  const std::string workspace_id = workspace->id;
  const std::string my_member = workspace->me.member_id;
  CloudRequest list{"GET", pairings_path(workspace_id), std::nullopt};
  auto pairings = co_await cloud_call_json(core, scope, std::move(list));
  if (!pairings) {
    co_return std::unexpected(pairings.error());
  }
  std::optional<json::value> record;
  if (pairings->is_array()) {
    for (const json::value& listed : pairings->get_array()) {
      if (cloud_text(listed, "id") == pairing_id) {
        record = listed;
        break;
      }
    }
  }
  if (!record) {
    co_return std::unexpected(
        bilingual_error("not_found", "这个配对已经结束了", "This pairing has ended"));
  }
  // No policy is passed because only the match between record and member list matters at this
  // point; `grant_paired_device` looks up the roles itself.
  const PairingMember who = pairing_member(*core, *workspace, nullptr, *record);
  if (!who.as_listed) {
    co_return std::unexpected(bilingual_error(
        "pairing_member_mismatch", "这个配对写的人和团队成员名单上的不是同一个人，所以没有确认",
        "This pairing names a different person than the team's member list, so it wasn't "
        "confirmed"));
  }
  fill_revealed(*record);
  const PairingTexts texts{
      bilingual_error("bad_request", "还不能确认：新电脑还没准备好（或者它的密钥被换过，已拒绝）",
                      "Can't confirm yet: the new computer isn't ready (or its key was swapped "
                      "and refused)"),
      {"配对码多次不一致，已作废", "The codes didn't match several times — voided",
       "配对码不一致：请再核对一遍新电脑屏幕上的 4 位码",
       "The codes don't match: check the 4 digits on the new computer again"}};
  // A copy is moved into the coroutine, since the device id is still read from `record`
  // afterwards.
  json::value listed_record = *record;
  auto ours = co_await matching_code(core, scope, workspace_id, pairing_id,
                                     std::move(listed_record), code, texts);
  if (!ours) {
    co_return std::unexpected(ours.error());
  }
  // Setting the approving member marks this as a new computer and turns on the role check for
  // devices of other members.
  PairedDevice paired{who.id, cloud_text(*record, "deviceId").value_or(""), ours->bound_key,
                      my_member};
  co_return co_await grant_paired_device(core, scope, workspace_id, pairing_id, std::move(paired));
}

// Confirms an invited member's first computer. The Admin check has to stay first: the paired
// device is passed on without an approving member, so `grant_paired_device` does not check the
// approver's role.
awaitable<RpcResult> team_confirm_pairing(std::shared_ptr<Core> core, RequestScope scope,
                                          std::string member_id, std::string code) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::string workspace_id = current_workspace_id(*core, scope);
  CloudRequest list{"GET", "/v1/workspaces/" + url_encode(workspace_id) + "/members", std::nullopt};
  auto members = co_await cloud_call_json(core, scope, std::move(list));
  if (!members) {
    co_return std::unexpected(members.error());
  }
  // The pairing sits inside the member's list element. The whole element is copied because it also
  // becomes the reply.
  std::optional<json::object> element;
  if (members->is_array()) {
    for (const json::value& listed : members->get_array()) {
      if (listed.is_object() && cloud_text(listed, "id") == member_id) {
        element = listed.get_object();
        break;
      }
    }
  }
  if (!element) {
    co_return std::unexpected(bilingual_error("not_found", "没有这个成员", "Member not found"));
  }
  const auto* pairing = element->if_contains("pairing");
  // A member who is not pairing has a missing or null `pairing`; both are refused before any code
  // is compared.
  if (pairing == nullptr || !pairing->is_object()) {
    co_return std::unexpected(bilingual_error("bad_request", "这个成员现在不在配对中",
                                              "This member isn't pairing right now"));
  }
  const std::string pairing_id = cloud_text(*pairing, "id").value_or("");
  const std::string device = cloud_text(*pairing, "deviceId").value_or("");
  const PairingTexts texts{
      bilingual_error("bad_request", "对方还没有接受邀请，或者这台电脑不是发出邀请的那台",
                      "They haven't accepted yet, or this isn't the computer that sent the "
                      "invite"),
      {"配对码多次不一致，邀请已作废：请重新邀请，并确认对方是本人",
       "The codes didn't match several times, so the invite was voided: invite again and make "
       "sure it's really them",
       "配对码不一致：请让对方再念一遍屏幕上的 4 位码",
       "The codes don't match: ask them to read the 4 digits on their screen again"}};
  json::value pairing_record = *pairing;
  auto ours = co_await matching_code(core, scope, workspace_id, pairing_id,
                                     std::move(pairing_record), code, texts);
  if (!ours) {
    co_return std::unexpected(ours.error());
  }
  PairedDevice paired{member_id, device, ours->bound_key, std::nullopt};
  auto confirmed =
      co_await grant_paired_device(core, scope, workspace_id, pairing_id, std::move(paired));
  if (!confirmed) {
    co_return std::unexpected(confirmed.error());
  }
  (void)co_await team_sync(core, scope, true);
  // Must follow the pull, as the baseline is taken from the local workspace: recorded earlier, it
  // would lack the new member's device. The result of the pull is ignored because the confirmation
  // already stands.
  team_epoch_baseline(*core, workspace_id);
  (*element)["status"] = "active";
  (*element)["pairingCode"] = nullptr;
  (*element)["devices"] = 1;
  (*element)["isMe"] = false;
  // The element was read before the confirmation, so the fields that changed are set by hand and
  // the member list is not fetched again.
  co_return json::value(std::move(*element));
}

} // namespace lanternix::core
