// The pending approvals of MCP writes: the record a person is shown, its JSON, and the answers
// that close it, given on this computer or from a paired tablet with a signed decision.
//
// An approval lives in memory only, from the moment the write gate registers it until the gate
// closes it; a restart forgets it (its write never ran). An answer leaves the approval in the map
// until the gate closes it, so a second answer finds it closed. The waiting itself (deadline,
// guard, events of the gate) is approval.hpp's.
//
// A tablet signs the approval's kind and id with its device key, together with `sign.extra`:
// the environment, the SHA-256 of the exact statement text and the expiry. The id alone already
// names one approval, and with it one connection and database; the extra makes the person's
// consent cover what they were shown, so a decision signed before the statement, environment or
// deadline changed does not fit.
#pragma once

#include "base/async/watch.hpp"
#include "core/gate/approval.hpp"
#include "core/gate/origin.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

class Approvals;

inline constexpr std::string_view approval_sign_kind = "lanternix.approval";

struct ApprovalWorkspace {
  std::string id;
  std::string name;
  std::string kind; // "team" or "personal"
};

// One approval as the window and the tablets see it.
struct Approval {
  std::string id; // random version-4 UUID
  std::string source;
  std::optional<std::string> token_id; // the caller's token, none when it has none
  std::string token_name;              // the caller's label
  std::string env_id;
  std::string env_name;
  bool is_protected = false;
  std::string conn_name;
  std::optional<std::string> db;
  std::string statement;                 // the whole text as the caller sent it
  std::optional<std::uint64_t> estimate; // rows the write would touch, when the preview knew
  std::string created_at;                // RFC 3339 UTC
  std::string expires_at;
  std::optional<ApprovalOutcome> outcome; // none while pending
  std::optional<ApprovalWorkspace> workspace;
};

// The one value an approval's waiting gate receives; none until the approval is resolved.
using ApprovalAnswerCell = base::WatchCell<std::optional<ApprovalOutcome>>;

struct PendingApproval {
  Approval approval;
  // Taken out when the outcome is sent, so that it is sent once.
  std::optional<ApprovalAnswerCell> sender;
  std::chrono::steady_clock::time_point deadline;
};

// One person's answer.
struct ApprovalAnswer {
  bool allow = false;
  std::optional<std::string> signature;      // the signed decision of a tablet
  std::optional<std::string> typed_env_name; // needed to allow in a protected environment
};

// ---- the JSON the window and the tablets get ----

// "pending", "allowed", "denied", "expired" or "cancelled".
std::string_view approval_state_text(const std::optional<ApprovalOutcome>& outcome);
// {"kind": "local"} or {"kind": "remote", "screen": {...}} for allowed and denied; else null.
boost::json::value answered_by_json(const std::optional<ApprovalOutcome>& outcome);
// {"env", "sqlHash", "expiresAt"}: what a tablet signs besides kind and id.
boost::json::object approval_sign_extra(const Approval& approval);
// The approval's JSON for the event "approval", "approval.pending" and "approval.answer".
boost::json::object approval_notice(const Approval& approval);

// ---- the pending map ----

// Inserts the approval (replacing one with the same id).
void register_approval(Approvals& approvals, PendingApproval pending);

// Moves a pending approval to the outcome's state and sends the outcome to its gate; the updated
// copy, or none when the id is unknown or no longer pending.
std::optional<Approval> resolve_approval(Approvals& approvals, const std::string& id,
                                         const ApprovalOutcome& outcome);

// Removes the approval from the map; the copy it held, if any.
std::optional<Approval> remove_approval(Approvals& approvals, const std::string& id);

// The approvals still pending, oldest first.
std::vector<Approval> pending_approvals(Approvals& approvals);

// ---- answers ----

// The answer of a request: an object with the members "decision", "typedEnvName" and
// "signature" (others ignored), or an array of one to three elements in that order. A missing or
// unknown decision or a member of the wrong type is the decoder's failure text.
std::expected<ApprovalAnswer, std::string> answer_approval(const boost::json::value& params);

// The refusal of a tablet's answer, logged with the approval, the screen and the reason:
// "bad_signature" with the data {"reason"}. The approval stays open.
RpcError refuse_remote_answer(const Approval& approval, const ScreenContext& screen,
                              std::string_view reason);

// Checks the answer (the deadline; for a tablet its signed decision; for an allowance in a
// protected environment the typed name) and resolves the approval: the answered approval, or why
// the answer was not taken. `screen` is the calling tablet, none on this computer.
Rpc<Approval> apply_approval_answer(Approvals& approvals, const std::string& id,
                                    const ApprovalAnswer& answer,
                                    const std::optional<ScreenContext>& screen);

} // namespace lanternix::core
