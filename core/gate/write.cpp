/*
 * Decides whether a write statement may run and, if so, runs it on the write account. run_write
 * refuses callers without write access, then follows the origin: the agent is refused, an mcp
 * write waits for an approval unless it may skip it, and an editor write may need a confirmation
 * token. An approval's outcome goes through act_on_approval, which checks access and AI policy
 * again, as either may have changed during the wait. Both paths end in write_now. Refusals made
 * here are recorded before they are answered; requests for confirmation and connection failures
 * are passed back without a record.
 */
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/gate/confirm.hpp"
#include "core/gate/detail.hpp"
#include "core/language.hpp"

#include <shared_mutex>

namespace lanternix::core {

namespace {

// Returns a copy of the flag, so the shared lock is gone before the calling coroutine can suspend.
bool confirm_writes_in_test(Core& core) {
  std::shared_lock lock(core.prefs_mutex);
  return core.prefs.confirm_writes_in_test;
}

// The write on the write account, once it is decided.
boost::asio::awaitable<Rpc<GateAnswer>> write_now(std::shared_ptr<Core> core, RunContext run,
                                                  std::uint64_t cap) {
  // The last argument asks for the write account. A failure here returns before execute_run, so
  // the run is never treated as executed.
  auto handle = co_await get_pooled(core, run.scope, run.conn_id, run.db, true);
  if (!handle) {
    co_return std::unexpected(handle.error());
  }
  // `handle` lives in this coroutine's frame until execute_run has finished, which keeps it alive
  // for as long as its engine is in use.
  co_return co_await execute_run(core, std::move(run), handle->engine, cap, true, std::nullopt);
}

// Records the refusal, then answers `refusal`.
Rpc<GateAnswer> refuse_write(Core& core, const RunContext& run, std::string_view reason,
                             RpcError refusal) {
  record_write_rejection(core, run, reason);
  return std::unexpected(std::move(refusal));
}

// Takes the write by value, because the coroutine may stay suspended for minutes while a person
// decides.
boost::asio::awaitable<Rpc<GateAnswer>> approve_then_write(std::shared_ptr<Core> core,
                                                           WriteRun write) {
  WriteApprovalRequest ask;
  ask.scope = write.run.scope;
  ask.origin = write.run.origin;
  ask.env = write.run.env;
  ask.conn_id = write.run.conn_id;
  ask.conn_name = write.run.conn_name;
  ask.db = write.run.db;
  ask.statement = write.run.statement;
  // Only the read engine is moved. The other fields are copied, since write.run is needed whole
  // once the outcome is there.
  ask.read_engine = std::move(write.read_engine);
  ApprovalOutcome outcome = co_await await_write_approval(core, std::move(ask));
  co_return co_await act_on_approval(core, std::move(write.run), write.cap, std::move(outcome));
}

} // namespace

boost::asio::awaitable<Rpc<GateAnswer>> run_write(std::shared_ptr<Core> core, WriteRun write) {
  // A reference into `write`, which this coroutine owns. Once `write` or write.run has been moved
  // on, `run` must not be used any more.
  RunContext& run = write.run;
  // Comes before the switch so that it holds for each source: a read-only agent is told
  // "read_only" instead of "forbidden", and auto-approval can't get past missing access.
  if (connection_access(*core, run.scope, run.origin, run.conn_id) < Access::write) {
    co_return refuse_write(
        *core, run, pick_text("只读权限", "Read-only access"),
        bilingual_error("read_only", "你在 {} 只有只读权限，不能执行写语句（{} 的共享或你的角色）",
                        "You have read-only access in {}: writes aren't allowed ({}'s share or "
                        "your role)",
                        {run.env.name, run.conn_name}));
  }
  switch (run.origin.source) {
  case RunSource::agent:
    co_return refuse_write(*core, run,
                           pick_text("Agent 不能直接写入", "The Agent can't write directly"),
                           bilingual_error("forbidden",
                                           "内置 Agent 不能执行写语句：用 propose_query "
                                           "把语句交给用户确认",
                                           "The built-in Agent can't run writes: hand the "
                                           "statement to the user with propose_query"));
  case RunSource::mcp:
    // Auto-approval only counts outside protected environments: with it, an mcp write to an
    // unprotected one runs at once, while a write to a protected one still asks.
    if (!run.origin.auto_approve_writes || run.env.is_protected) {
      co_return co_await approve_then_write(core, std::move(write));
    }
    break;
  case RunSource::ui:
    // A protected environment asks whatever the preference says; the preference only decides for
    // the unprotected ones.
    if (run.env.is_protected || confirm_writes_in_test(*core)) {
      ConfirmTarget target;
      target.statement = run.statement;
      target.conn_id = run.conn_id;
      target.db = run.db;
      target.env = run.env;
      // There are three results: an error, such as a mistyped environment name, ends the call;
      // true lets the write go on; false means there is no usable token, so the caller is asked
      // and gets a new one.
      auto confirmed = check_confirmation(*core, write.confirm, target);
      if (!confirmed) {
        co_return std::unexpected(confirmed.error());
      }
      if (!*confirmed) {
        RpcError asked = co_await ask_confirmation(
            core, std::move(target), std::move(write.read_engine), std::move(write.batch));
        co_return std::unexpected(std::move(asked));
      }
    }
    break;
  }
  co_return co_await write_now(core, std::move(write.run), write.cap);
}

boost::asio::awaitable<Rpc<GateAnswer>> act_on_approval(std::shared_ptr<Core> core, RunContext run,
                                                        std::uint64_t cap,
                                                        ApprovalOutcome outcome) {
  switch (outcome.state) {
  case ApprovalState::denied:
    co_return refuse_write(*core, run, pick_text("审批被拒绝", "Approval denied"),
                           bilingual_error("cancelled", "用户在 Lanternix 里拒绝了这次写入",
                                           "The user denied this write in Lanternix"));
  case ApprovalState::expired:
    co_return refuse_write(
        *core, run, pick_text("审批已过期", "Approval expired"),
        bilingual_error("approval_expired",
                        "这次写入 10 分钟内没有人批准，已过期，什么都没有写入。如果还需要，"
                        "请重新发起。",
                        "Nobody approved this write within 10 minutes: the request expired and "
                        "nothing was written. Ask again if it's still needed."));
  case ApprovalState::cancelled:
    co_return refuse_write(*core, run, pick_text("审批已取消", "Approval cancelled"),
                           bilingual_error("cancelled", "这次写入的审批已取消",
                                           "The approval for this write was cancelled"));
  case ApprovalState::allowed:
    break;
  }
  // Stored before the checks below, so that even a refusal after the approval is recorded with the
  // screen it was given on.
  run.origin.approved_on = std::move(outcome.answered_on);
  // The approval covers the person's consent, not the caller's rights, so access is resolved
  // afresh after the wait.
  auto again = resolve_tool_connection(*core, run.scope, run.origin, run.conn_id, Access::write);
  if (!again) {
    co_return refuse_write(*core, run, pick_text("权限已变更", "Permissions changed"),
                           bilingual_error("read_only", "审批期间你的权限变了，写入已取消",
                                           "Your permissions changed while waiting for approval; "
                                           "the write was cancelled"));
  }
  // Checks the environment just resolved, not run.env, which dates from before the wait and would
  // still show the old policy.
  if (auto policy = check_ai_policy(run.origin.source, again->env, true); !policy) {
    // The environment's AI policy may have been tightened while the approval waited.
    co_return refuse_write(*core, run, policy.error().message, policy.error());
  }
  // The run's time is the statement's, not the person's wait before it.
  run.started = std::chrono::steady_clock::now();
  co_return co_await write_now(core, std::move(run), cap);
}

} // namespace lanternix::core
