/*
 * Holds a write until a person answers or the wait runs out, and returns the outcome to the
 * caller. await_write_approval previews the write for a row estimate, registers a pending
 * approval, announces it and then sleeps on an answer cell. The answer arrives through
 * resolve_approval, which sets the copy of that cell kept in the registered entry. ApprovalGuard
 * then takes the entry out of the map and emits "approval.resolved".
 */
#include "core/gate/approval.hpp"

#include "base/time.hpp"
#include "core/core.hpp"
#include "core/gate/approvals.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/preview.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Closes an approval once: removes it from the pending map and announces its final state. A run
// dropped while it waits closes it from the destructor, with the outcome cancelled.
class ApprovalGuard {
public:
  ApprovalGuard(std::shared_ptr<Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  // A copy would hold its own core_ and announce the same approval a second time.
  ApprovalGuard(const ApprovalGuard&) = delete;
  ApprovalGuard& operator=(const ApprovalGuard&) = delete;
  ~ApprovalGuard() { close(); }

  void close(ApprovalOutcome outcome) {
    outcome_ = std::move(outcome);
    close();
  }

private:
  void close() {
    if (!core_) {
      return;
    }
    // Moving core_ out leaves it null, which marks the guard as closed, so the destructor does
    // nothing after an explicit close. The local pointer keeps the core alive for the calls below.
    auto core = std::move(core_);
    // Removed before the event, so a listener that then asks for the pending list no longer finds
    // this approval.
    remove_approval(core->approvals, id_);
    core->events->emit_unscoped("approval.resolved",
                                json::object{{"id", id_},
                                             {"allowed", outcome_.state == ApprovalState::allowed},
                                             {"state", approval_state_text(outcome_)},
                                             {"answeredBy", answered_by_json(outcome_)}});
  }

  std::shared_ptr<Core> core_;
  std::string id_;
  ApprovalOutcome outcome_{ApprovalState::cancelled, std::nullopt};
};

std::optional<ApprovalWorkspace> approval_workspace(Core& core, const RequestScope& scope) {
  auto workspace = current_workspace(core, scope);
  if (!workspace) {
    return std::nullopt;
  }
  return ApprovalWorkspace{workspace->id, workspace_display_name(*workspace),
                           workspace->team ? "team" : "personal"};
}

Approval new_approval(Core& core, const WriteApprovalRequest& request,
                      std::optional<std::uint64_t> estimate, std::chrono::milliseconds wait) {
  // One clock reading serves both texts, so they differ by exactly the wait: made at 10:00:00 with
  // a wait of 600000 ms, the approval expires at 10:10:00. The deadline that is enforced runs on
  // the steady clock instead, which clock changes do not move.
  const auto created = std::chrono::system_clock::now();
  Approval approval;
  approval.id = new_id();
  approval.source = std::string(run_source_text(request.origin.source));
  approval.token_id = request.origin.token_id;
  approval.token_name = request.origin.label;
  approval.env_id = request.env.id;
  approval.env_name = request.env.name;
  approval.is_protected = request.env.is_protected;
  approval.conn_name = request.conn_name;
  approval.db = request.db;
  approval.statement = request.statement;
  approval.estimate = estimate;
  approval.created_at = base::rfc3339(created);
  approval.expires_at = base::rfc3339(created + wait);
  approval.workspace = approval_workspace(core, request.scope);
  return approval;
}

// The answer the cell receives, or none when the deadline comes first.
asio::awaitable<std::optional<ApprovalOutcome>> first_answer(ApprovalAnswerCell cell,
                                                             std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // The cell starts out empty, so the wait has to look for a value.
  auto answered = [](const std::optional<ApprovalOutcome>& outcome) { return outcome.has_value(); };
  // The || operator finishes with the first of the two and cancels the other; index 0 is the cell,
  // index 1 the timer.
  auto first = co_await (cell.wait_until(answered) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    co_return std::get<0>(std::move(first));
  }
  co_return std::nullopt;
}

} // namespace

asio::awaitable<ApprovalOutcome> await_write_approval(std::shared_ptr<Core> core,
                                                      WriteApprovalRequest request) {
  // The database and statement are copied because new_approval still reads them from the request;
  // read_engine can be moved, as nothing below uses it.
  std::string database = request.db.value_or(std::string());
  std::string text = request.statement;
  auto preview = co_await engines::preview_write(std::move(request.read_engine),
                                                 std::move(database), std::move(text));
  // A failed preview leaves the estimate empty and does not stop the approval.
  const std::optional<std::uint64_t> estimate = preview.value_or(std::nullopt);

  const auto wait = core->approvals.approval_wait();
  PendingApproval pending;
  pending.approval = new_approval(*core, request, estimate, wait);
  pending.sender = ApprovalAnswerCell(std::nullopt);
  pending.deadline = std::chrono::steady_clock::now() + wait;
  // Taken before pending is moved into the map; the wait below reads this copy.
  const ApprovalAnswerCell cell = *pending.sender;
  const std::string id = pending.approval.id;
  json::object notice = approval_notice(pending.approval);
  // Registered before it is announced, so an answer sent at once on the event finds it.
  register_approval(core->approvals, std::move(pending));
  core->events->emit(request.scope, "approval", std::move(notice));
  if (const auto* push = core->approvals.tablet_push.get()) {
    (*push)(core, id);
  }

  ApprovalGuard guard(core, id);
  auto answer = co_await first_answer(cell, core->approvals.approval_wait());
  if (!answer) {
    // Expired here first, so that an answer arriving now finds the approval closed; an answer
    // that won the race meanwhile is in the cell.
    resolve_approval(core->approvals, id, ApprovalOutcome{ApprovalState::expired, std::nullopt});
    answer = cell.get().value;
  }
  ApprovalOutcome outcome =
      answer.value_or(ApprovalOutcome{ApprovalState::cancelled, std::nullopt});
  // Without this explicit close the destructor would announce an answered approval as cancelled.
  guard.close(outcome);
  co_return outcome;
}

} // namespace lanternix::core
