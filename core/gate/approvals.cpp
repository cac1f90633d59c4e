/*
 * Keeps the map of pending write approvals and applies the answers to them. An approval is
 * registered, gets at most one outcome through resolve_approval, and stays in the map with that
 * outcome until remove_approval takes it out. apply_approval_answer is the way in for a person's
 * answer: it checks the deadline, a tablet's signature and the typed environment name before it
 * resolves. The map and its entries are read and changed under pending_mutex, while verifying,
 * sorting and waking the waiter happen outside it. The remaining functions turn approvals into
 * JSON and JSON into answers.
 */
#include "core/gate/approvals.hpp"

#include "base/text.hpp"
#include "core/gate/approvals_state.hpp"
#include "core/store/record_reader.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <sodium.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// The 32-byte digest becomes 64 hex digits.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return base::lower_hex(digest);
}

// Absent text becomes a JSON null, so the key stays present in the notice.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// One answer for two cases: an id that is not in the map and an approval that already has its
// outcome.
RpcError already_closed() {
  return bilingual_error("not_found", "这个审批已经结束了", "This approval is already closed");
}

// The ten minutes are written into the text, so they have to agree with the wait that
// approval_wait returns.
RpcError answered_too_late() {
  return bilingual_error("approval_expired",
                         "这次写入 10 分钟内没有人批准，已过期，什么都没有写入。如果还需要，"
                         "请重新发起。",
                         "Nobody approved this write within 10 minutes: the request expired and "
                         "nothing was written. Ask again if it's still needed.");
}

} // namespace

// Builds the error and logs it, but leaves the approval open, so a correctly signed answer can
// still follow before the deadline. The reason travels in the error's data, apart from the
// translated message.
RpcError refuse_remote_answer(const Approval& approval, const ScreenContext& screen,
                              std::string_view reason) {
  spdlog::warn("approval {}: remote answer from {} refused: {}", approval.id, screen.screen,
               reason);
  return error_with_data(bilingual_error("bad_signature",
                                         "这台平板的签名没有通过校验，审批没有生效",
                                         "The tablet's signature didn't verify: the answer was "
                                         "not accepted"),
                         json::object{{"reason", reason}});
}

namespace {

// A tablet's answer counts only with a decision its device key signed for this very approval.
Rpc<void> check_signed_decision(const Approvals& approvals, const Approval& approval,
                                const ApprovalAnswer& answer, const ScreenContext& screen) {
  // A missing and an empty signature are treated alike and get their own code, distinct from
  // "bad_signature" for one that fails a check.
  if (!answer.signature || answer.signature->empty()) {
    return std::unexpected(bilingual_error("signature_required", "从平板回复审批需要设备签名",
                                           "An answer from a tablet must be signed by its "
                                           "device key"));
  }
  const auto verifier = approvals.verifier();
  auto verified =
      verifier->verify_decision(screen, *answer.signature, approval_sign_kind, approval.id);
  if (!verified) {
    return std::unexpected(refuse_remote_answer(approval, screen, verified.error()));
  }
  // The signed decision must match the plain one in the request: a signature made for "deny"
  // cannot be sent along with allow set to true.
  if (verified->decision != (answer.allow ? "allow" : "deny")) {
    return std::unexpected(refuse_remote_answer(approval, screen, "wrong_decision"));
  }
  // The expected extra is rebuilt from the stored approval, so a signature over another
  // environment, statement or expiry is refused. JSON objects compare equal whatever the order of
  // their keys.
  if (verified->extra != json::value(approval_sign_extra(approval))) {
    return std::unexpected(refuse_remote_answer(approval, screen, "wrong_extra"));
  }
  return {};
}

// A missing member and a JSON null both succeed with an empty optional; the error is kept for a
// value of another type.
std::expected<std::optional<std::string>, std::string> optional_member(const json::value* value) {
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    return std::unexpected("invalid type: " + json_kind_text(*value) + ", expected a string");
  }
  return std::string(value->get_string());
}

std::expected<ApprovalAnswer, std::string> read_answer(const json::value* decision,
                                                       const json::value* typed_env_name,
                                                       const json::value* signature) {
  if (decision == nullptr) {
    return std::unexpected(std::string("missing field `decision`"));
  }
  if (!decision->is_string()) {
    return std::unexpected("invalid type: " + json_kind_text(*decision) +
                           ", expected variant identifier");
  }
  ApprovalAnswer answer;
  // For "deny" nothing is assigned, so this relies on ApprovalAnswer starting with allow false.
  if (decision->get_string() == "allow") {
    answer.allow = true;
  } else if (decision->get_string() != "deny") {
    return std::unexpected("unknown variant `" + std::string(decision->get_string()) +
                           "`, expected `allow` or `deny`");
  }
  auto typed = optional_member(typed_env_name);
  auto signed_text = optional_member(signature);
  // Both members are read before either error is returned; when both are wrong, the typed name's
  // error is the one reported.
  if (!typed || !signed_text) {
    return std::unexpected(!typed ? typed.error() : signed_text.error());
  }
  answer.typed_env_name = std::move(*typed);
  answer.signature = std::move(*signed_text);
  return answer;
}

// Only allowing a write in a protected environment needs the name; a denial passes without it.
Rpc<void> check_typed_name(const Approval& approval, const ApprovalAnswer& answer) {
  if (!answer.allow || !approval.is_protected) {
    return {};
  }
  // White space around the typed name is ignored but case counts: for "prod", " prod " passes and
  // "Prod" does not.
  if (answer.typed_env_name &&
      engines::trim_white_space(*answer.typed_env_name) == std::string_view(approval.env_name)) {
    return {};
  }
  return std::unexpected(bilingual_error("bad_request", "请输入环境名 {} 确认",
                                         "Type the environment name {} to confirm",
                                         {approval.env_name}));
}

} // namespace

// An approval without an outcome is the pending one, so "pending" has no enumerator of its own.
std::string_view approval_state_text(const std::optional<ApprovalOutcome>& outcome) {
  if (!outcome) {
    return "pending";
  }
  switch (outcome->state) {
  case ApprovalState::allowed:
    return "allowed";
  case ApprovalState::denied:
    return "denied";
  case ApprovalState::expired:
    return "expired";
  case ApprovalState::cancelled:
    break;
  }
  return "cancelled";
}

// Expiry and cancellation are nobody's answer, so they give null, as does an approval still
// pending.
json::value answered_by_json(const std::optional<ApprovalOutcome>& outcome) {
  if (!outcome ||
      (outcome->state != ApprovalState::allowed && outcome->state != ApprovalState::denied)) {
    return nullptr;
  }
  if (!outcome->answered_on) {
    return json::object{{"kind", "local"}};
  }
  return json::object{{"kind", "remote"}, {"screen", screen_ref_json(*outcome->answered_on)}};
}

// Used both in the notice, as what a tablet has to sign, and in check_signed_decision, as what
// must come back. A changed key or value format here therefore also changes what signers must
// produce.
json::object approval_sign_extra(const Approval& approval) {
  return json::object{{"env", approval.env_id},
                      {"sqlHash", sha256_hex(approval.statement)},
                      {"expiresAt", approval.expires_at}};
}

json::object approval_notice(const Approval& approval) {
  json::object notice;
  notice["id"] = approval.id;
  notice["source"] = approval.source;
  notice["token"] =
      json::object{{"id", optional_text(approval.token_id)}, {"name", approval.token_name}};
  notice["environment"] = json::object{
      {"id", approval.env_id}, {"name", approval.env_name}, {"protected", approval.is_protected}};
  notice["connName"] = approval.conn_name;
  notice["db"] = optional_text(approval.db);
  notice["statement"] = approval.statement;
  // Null means that no estimate is known, while 0 is a real estimate of no rows.
  notice["estimate"] = approval.estimate ? json::value(*approval.estimate) : json::value(nullptr);
  notice["protected"] = approval.is_protected;
  notice["createdAt"] = approval.created_at;
  notice["expiresAt"] = approval.expires_at;
  notice["state"] = approval_state_text(approval.outcome);
  notice["answeredBy"] = answered_by_json(approval.outcome);
  // Without a workspace the key is left out altogether, unlike the optional members above, which
  // become null.
  if (approval.workspace) {
    notice["workspace"] = json::object{{"id", approval.workspace->id},
                                       {"name", approval.workspace->name},
                                       {"kind", approval.workspace->kind}};
  }
  // These three repeat values given above under other keys: the token's name, the environment's
  // name and the creation time.
  notice["tokenName"] = approval.token_name;
  notice["envName"] = approval.env_name;
  notice["at"] = approval.created_at;
  notice["sign"] = json::object{
      {"kind", approval_sign_kind}, {"id", approval.id}, {"extra", approval_sign_extra(approval)}};
  return notice;
}

void register_approval(Approvals& approvals, PendingApproval pending) {
  // Allocated before the lock is taken, to keep the locked part short. An entry already held under
  // the same id would be replaced.
  auto entry = std::make_shared<PendingApproval>(std::move(pending));
  std::lock_guard lock(approvals.pending_mutex);
  approvals.pending.insert_or_assign(entry->approval.id, std::move(entry));
}

// Gives an approval its outcome, once: the first caller gets the updated copy, and a later one
// gets nothing and changes nothing. This settles the race between an answer and the deadline.
std::optional<Approval> resolve_approval(Approvals& approvals, const std::string& id,
                                         const ApprovalOutcome& outcome) {
  std::optional<ApprovalAnswerCell> sender;
  Approval updated;
  {
    std::lock_guard lock(approvals.pending_mutex);
    auto found = approvals.pending.find(id);
    if (found == approvals.pending.end() || found->second->approval.outcome) {
      return std::nullopt;
    }
    PendingApproval& entry = *found->second;
    entry.approval.outcome = outcome;
    sender = std::move(entry.sender);
    // Moving from an optional leaves it engaged, so the reset is what marks the entry as having no
    // sender.
    entry.sender.reset();
    updated = entry.approval;
  }
  // The waiting gate is woken outside the map's lock.
  if (sender) {
    sender->set(outcome);
  }
  return updated;
}

std::optional<Approval> remove_approval(Approvals& approvals, const std::string& id) {
  std::shared_ptr<PendingApproval> removed;
  {
    std::lock_guard lock(approvals.pending_mutex);
    auto found = approvals.pending.find(id);
    if (found == approvals.pending.end()) {
      return std::nullopt;
    }
    // Moved out of the map so that the entry is not destroyed while the lock is held.
    removed = std::move(found->second);
    approvals.pending.erase(found);
  }
  return removed->approval;
}

std::vector<Approval> pending_approvals(Approvals& approvals) {
  std::vector<Approval> open;
  {
    std::lock_guard lock(approvals.pending_mutex);
    for (const auto& [id, entry] : approvals.pending) {
      // A resolved approval can still be in the map until its waiter removes it, so those with an
      // outcome are skipped.
      if (!entry->approval.outcome) {
        open.push_back(entry->approval);
      }
    }
  }
  // The times are compared as text, which gives time order as long as they share one format and
  // offset. Equal times keep the map's order.
  std::stable_sort(open.begin(), open.end(), [](const Approval& a, const Approval& b) {
    return a.created_at < b.created_at;
  });
  return open;
}

// Accepts an object with named members or an array by position. Members not given stay null
// pointers: ["allow"] yields a decision with no typed name and no signature.
std::expected<ApprovalAnswer, std::string> answer_approval(const json::value& params) {
  // The members in the order the array form gives them.
  std::array<const json::value*, 3> given{};
  if (const json::object* members = params.if_object()) {
    given = {members->if_contains("decision"), members->if_contains("typedEnvName"),
             members->if_contains("signature")};
  } else if (const json::array* items = params.if_array()) {
    // Checked before the copy below, which would otherwise write past the three slots.
    if (items->empty() || items->size() > given.size()) {
      return std::unexpected("invalid length " + std::to_string(items->size()) +
                             ", expected an answer of 1 to 3 elements");
    }
    // The pointers refer into params, which outlives their use in read_answer.
    std::transform(items->begin(), items->end(), given.begin(),
                   [](const json::value& item) { return &item; });
  } else {
    return std::unexpected("invalid type: " + json_kind_text(params) + ", expected struct Answer");
  }
  return read_answer(given[0], given[1], given[2]);
}

// Works on a copy taken under the lock, because resolve_approval locks the same mutex again and
// the signature check should not hold up other approvals. A failed signature or name check leaves
// the approval open for another try.
Rpc<Approval> apply_approval_answer(Approvals& approvals, const std::string& id,
                                    const ApprovalAnswer& answer,
                                    const std::optional<ScreenContext>& screen) {
  Approval approval;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(approvals.pending_mutex);
    auto found = approvals.pending.find(id);
    if (found == approvals.pending.end() || found->second->approval.outcome) {
      return std::unexpected(already_closed());
    }
    approval = found->second->approval;
    deadline = found->second->deadline;
  }
  // Tested before the signature and the name, so a late answer is told it expired whatever else is
  // wrong with it. Reaching the deadline exactly already counts as late.
  if (std::chrono::steady_clock::now() >= deadline) {
    resolve_approval(approvals, id, ApprovalOutcome{ApprovalState::expired, std::nullopt});
    return std::unexpected(answered_too_late());
  }
  if (screen) {
    if (auto signed_decision = check_signed_decision(approvals, approval, answer, *screen);
        !signed_decision) {
      return std::unexpected(signed_decision.error());
    }
  }
  if (auto typed = check_typed_name(approval, answer); !typed) {
    return std::unexpected(typed.error());
  }
  ApprovalOutcome outcome;
  outcome.state = answer.allow ? ApprovalState::allowed : ApprovalState::denied;
  if (screen) {
    outcome.answered_on = ScreenRef{screen->screen, screen->name, screen->platform};
  }
  // The lock was released during the checks, so another answer or the expiry may have closed the
  // approval meanwhile; resolve_approval tests again under the lock, and the loser is told it is
  // closed.
  auto resolved = resolve_approval(approvals, id, outcome);
  if (!resolved) {
    return std::unexpected(already_closed());
  }
  return std::move(*resolved);
}

} // namespace lanternix::core
