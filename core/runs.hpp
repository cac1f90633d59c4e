// Statement runs of query tabs and their cancellation: "run" starts the run as a task of its own,
// registered under its tab so that "cancel" can abort it, and waits for it; "cancel" aborts the
// runs of a tab.
//
// What a run does with the database is the write gate's; this module owns the task, the table of
// running runs and how a task's end becomes an answer. The body is handed in (`RunBody`), so the
// dispatcher works before the gate exists and tests can run a body of their own. A body marks
// the stretch from a committed write to its history and audit rows with `base::shielded`, so an
// abort arriving in between never loses those rows.
#pragma once

#include "base/async/task.hpp"
#include "core/dispatch.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;
struct RunningRuns;

// The confirmation a run carries after the gate asked for one; passed on unchecked.
struct RunConfirm {
  std::string token;
  std::optional<std::string> env_name; // the environment name the user typed
};

// Everything a run task captures, by value.
struct RunRequest {
  RequestScope scope;                // the asking request's workspace and screen
  std::optional<std::string> tab_id; // none: the run cannot be cancelled
  std::string conn_id;
  std::optional<std::string> db;
  std::string stmt;
  std::optional<RunConfirm> confirm;
  bool auto_limit = true;
};

// Carries a run out: the JSON text of the gate's answer, or its `RpcError`.
using RunBody = std::function<boost::asio::awaitable<RpcText>(std::shared_ptr<Core>, RunRequest)>;

// params.confirm.token when a string, with params.confirm.envName when that is a string too.
std::optional<RunConfirm> read_run_confirm(const boost::json::value& params);

// The table of running runs. A tab may have several runs at once (a second "run" while the first
// still works); each run's entry stays until that run ends, and "cancel" aborts them all.
void running_runs_insert(RunningRuns& runs, const std::string& tab_id, base::AbortHandle handle);
// Removes this run's own entry; another run of the tab keeps its own.
void running_runs_remove(RunningRuns& runs, const std::string& tab_id,
                         const base::AbortHandle& handle);
// Removes the tab's entries and aborts their runs; answers how many there were.
std::size_t running_runs_cancel(RunningRuns& runs, const std::string& tab_id);
// The same for every tab: the core's end.
void running_runs_cancel_all(RunningRuns& runs);

// "cancelled" "已取消" / "Cancelled".
RpcError run_cancelled();

// How the end of a run's task becomes the answer of "run".
RpcText run_answer(base::TaskOutcome<RpcText> outcome);

// Adds "run" (with the given body) and "cancel", and the methods of the runs kept for the page
// (kept_runs.hpp).
void add_run_methods(MethodTable& table, RunBody body);

} // namespace lanternix::core
