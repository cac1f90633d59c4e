/*
 * Runs each statement as a task of its own and turns the way it ends into the request's answer.
 * For a run with a tab, the parameters become a RunRequest, then a kept record and an abort handle
 * go into the shared RunningRuns before the coroutine waits. A cancel takes the tab's handles out
 * of that table and aborts them; the waiting coroutine then wakes with whatever outcome the task
 * had and does its own cleanup. The helpers here lock the table's mutex themselves, so a caller
 * must not already hold it.
 */
#include "core/runs.hpp"

#include "core/core.hpp"
#include "core/kept_runs.hpp"
#include "core/language.hpp"
#include "core/params.hpp"
#include "core/runs_state.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <cctype>
#include <mutex>

namespace lanternix::core {

namespace asio = boost::asio;

// Without a string token the whole confirmation is dropped, even when envName was given.
std::optional<RunConfirm> read_run_confirm(const boost::json::value& params) {
  const auto& confirm = param(params, "confirm");
  auto token = param_text_opt(confirm, "token");
  if (!token) {
    return std::nullopt;
  }
  return RunConfirm{std::move(*token), param_text_opt(confirm, "envName")};
}

void running_runs_insert(RunningRuns& runs, const std::string& tab_id, base::AbortHandle handle) {
  std::lock_guard lock(runs.mutex);
  runs.by_tab.emplace(tab_id, std::move(handle));
}

void running_runs_remove(RunningRuns& runs, const std::string& tab_id,
                         const base::AbortHandle& handle) {
  std::lock_guard lock(runs.mutex);
  auto [begin, end] = runs.by_tab.equal_range(tab_id);
  // Looks for the handle because the tab alone does not identify a run. Finding nothing is normal:
  // a cancel has already erased the entry. The return must follow the erase, which invalidates the
  // iterator.
  for (auto it = begin; it != end; ++it) {
    if (it->second == handle) {
      runs.by_tab.erase(it);
      return;
    }
  }
}

std::size_t running_runs_cancel(RunningRuns& runs, const std::string& tab_id) {
  std::lock_guard lock(runs.mutex);
  auto [begin, end] = runs.by_tab.equal_range(tab_id);
  std::size_t aborted = 0;
  for (auto it = begin; it != end; ++it) {
    it->second.abort();
    ++aborted;
  }
  runs.by_tab.erase(begin, end);
  return aborted;
}

void running_runs_cancel_all(RunningRuns& runs) {
  std::lock_guard lock(runs.mutex);
  for (const auto& [tab_id, handle] : runs.by_tab) {
    handle.abort();
  }
  runs.by_tab.clear();
}

RpcError run_cancelled() {
  return rpc_error("cancelled", pick_text("已取消", "Cancelled"));
}

// A finished task passes on the body's own value or error, so a run that completes despite an
// abort still gives its real answer. Only a task that ended as cancelled becomes "cancelled"; a
// failed one becomes "internal" with its text.
RpcText run_answer(base::TaskOutcome<RpcText> outcome) {
  if (auto* finished = std::get_if<RpcText>(&outcome)) {
    return std::move(*finished);
  }
  if (std::holds_alternative<base::TaskCancelled>(outcome)) {
    return std::unexpected(run_cancelled());
  }
  return std::unexpected(rpc_error("internal", std::get<base::TaskFailed>(outcome).text));
}

namespace {

// The page names its runs so it can say which answer it has; a name it did not give is ours.
Rpc<std::optional<std::string>> read_run_id(const boost::json::value& params) {
  auto run_id = param_text_opt(params, "runId");
  if (!run_id) {
    return std::nullopt;
  }
  // An empty name is refused, 64 characters pass and 65 do not. The cast matters because isalnum
  // is undefined for negative values, which bytes of non-ASCII text can be where char is signed.
  const bool plain =
      !run_id->empty() && run_id->size() <= 64 && std::ranges::all_of(*run_id, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  if (!plain) {
    return std::unexpected(
        bilingual_error("bad_request", "runId 只能由字母、数字、- 和 _ 组成，最多 64 个",
                        "runId takes letters, digits, - and _ only, at most 64"));
  }
  return run_id;
}

// How much of the kept answers' budget an answer takes.
std::size_t answer_bytes(const base::TaskOutcome<RpcText>& outcome) {
  const auto* finished = std::get_if<RpcText>(&outcome);
  if (finished == nullptr) {
    return 0;
  }
  // An error counts by its message alone: a 10-character ASCII message takes 10 bytes, whatever
  // its code or data.
  return *finished ? finished->value().size() : finished->error().message.size();
}

base::Task<RpcText> start_run(const asio::any_io_executor& executor, const RunBody& body,
                              std::shared_ptr<Core> core, RunRequest request) {
  return base::spawn_task(executor, body(std::move(core), std::move(request)));
}

// Every parameter is checked before the task starts, so a bad request leaves nothing in the
// tables. The coroutine holds body and call by reference, and both must outlive it.
asio::awaitable<RpcText> run_method(const RunBody& body, Call& call) {
  RunRequest request;
  request.scope = call.scope;
  request.tab_id = param_text_opt(call.params, "tabId");
  auto conn_id = param_text(call.params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  request.conn_id = std::move(*conn_id);
  request.db = param_text_opt(call.params, "db");
  auto stmt = param_text(call.params, "stmt");
  if (!stmt) {
    co_return std::unexpected(stmt.error());
  }
  request.stmt = std::move(*stmt);
  request.confirm = read_run_confirm(call.params);
  request.auto_limit = param_bool(call.params, "autoLimit", true);
  auto run_id = read_run_id(call.params);
  if (!run_id) {
    co_return std::unexpected(run_id.error());
  }

  if (!request.tab_id) {
    auto executor = co_await asio::this_coro::executor;
    auto task = start_run(executor, body, call.core, std::move(request));
    co_return run_answer(co_await task.take());
  }
  // A tab's run is kept under the tab until the page has its answer, which may come after a
  // reload of the page: the answer is copied out, and the kept task holds it meanwhile.
  const auto tab_id = *request.tab_id;
  // Copies the fields now because request is moved into the task below.
  KeptRun kept{.workspace = call.scope.workspace,
               .screen = kept_run_owner(call.scope).screen,
               .conn_id = request.conn_id,
               .db = request.db,
               .stmt = request.stmt,
               .auto_limit = request.auto_limit,
               .started = std::chrono::steady_clock::now()};
  auto core = call.core;
  auto executor = co_await asio::this_coro::executor;
  auto task = start_run(executor, body, core, std::move(request));
  auto handle = task.abort_handle();
  // The fallback name needs the task's id, so it can be made only after the start: task 17 gives
  // "run17".
  kept.run_id = run_id->value_or("run" + std::to_string(handle.task_id()));
  kept.task = task;
  // Copied before kept is moved into the table; the name tells kept_run_end which of the tab's
  // runs ended.
  const auto kept_id = kept.run_id;
  kept_run_start(core->running_runs, tab_id, std::move(kept));
  running_runs_insert(core->running_runs, tab_id, handle);
  auto outcome = co_await task.join();
  running_runs_remove(core->running_runs, tab_id, handle);
  // The size is measured here, before the outcome is moved into the answer.
  kept_run_end(core->running_runs, tab_id, kept_id, answer_bytes(outcome));
  co_return run_answer(std::move(outcome));
}

RpcResult cancel_method(Call& call) {
  auto tab_id = param_text(call.params, "tabId");
  if (!tab_id) {
    return std::unexpected(tab_id.error());
  }
  // The person stopped it: there is nothing to give back to the tab.
  kept_run_forget(call.core->running_runs, *tab_id);
  // The count is ignored, so cancelling a tab with no runs also answers an empty object.
  running_runs_cancel(call.core->running_runs, *tab_id);
  return boost::json::object{};
}

} // namespace

void add_run_methods(MethodTable& table, RunBody body) {
  // The closure owns the body and run_method only refers to it, so the table's entry must stay
  // alive while a run is being answered.
  table.add_text("run", [body = std::move(body)](Call& call) { return run_method(body, call); });
  table.add_plain("cancel", cancel_method);
  add_kept_run_methods(table);
}

} // namespace lanternix::core
