/*
 * Keeps the latest run of each tab in a map behind one mutex, so that a page can collect the
 * answer later. kept_run_start files a run, kept_run_end marks it finished, books its size and
 * trims the store, and the RPC methods list, await or drop entries. The _locked functions and
 * oldest_finished expect the caller to hold runs.mutex. kept_bytes has to stay the sum of the
 * entries' bytes, so a size is taken off the total whenever an entry is let go or forgotten.
 */
#include "core/kept_runs.hpp"

#include "core/core.hpp"
#include "core/params.hpp"
#include "core/runs.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <mutex>

namespace lanternix::core {

namespace json = boost::json;

namespace {

KeptRunOwner owner_of(const KeptRun& run) {
  return {run.workspace, run.screen};
}

RpcError answer_let_go() {
  return bilingual_error(
      "not_kept",
      "这条语句在页面重新载入期间执行完毕，但结果太大，没有保留：再运行一次即可查看，写操作的结果记"
      "在「历史」里。",
      "This statement finished while the view was reloading, but its result was too large to "
      "keep: run it again to see it (what a write did is in History).");
}

RpcError run_not_kept() {
  return bilingual_error("not_found", "这次运行已经不在了", "This run is no longer kept");
}

// Lets the answer go but keeps the run, so that the page still learns it finished.
void let_go_locked(RunningRuns& runs, KeptRun& run) {
  // Subtract before zeroing, or the total would go on counting this answer. With bytes at 0,
  // oldest_finished passes the run over when it looks for answers, so the trimming loop moves on
  // to the next.
  runs.kept_bytes -= run.bytes;
  run.bytes = 0;
  run.task.reset();
  run.let_go = answer_let_go();
}

void forget_locked(RunningRuns& runs, std::map<std::string, KeptRun>::iterator at) {
  runs.kept_bytes -= at->second.bytes;
  runs.kept.erase(at);
}

// The oldest finished run that still holds an answer (`with_answer`), or the oldest of all.
std::map<std::string, KeptRun>::iterator oldest_finished(RunningRuns& runs, bool with_answer) {
  auto oldest = runs.kept.end();
  for (auto at = runs.kept.begin(); at != runs.kept.end(); ++at) {
    const KeptRun& run = at->second;
    // A running run is not a candidate. Zero bytes marks an answer already let go; an answer
    // booked with size 0 is passed over too, as dropping it would free nothing.
    if (!run.finished || (with_answer && run.bytes == 0)) {
      continue;
    }
    if (oldest == runs.kept.end() || run.finished_order < oldest->second.finished_order) {
      oldest = at;
    }
  }
  return oldest;
}

void keep_in_bounds_locked(RunningRuns& runs) {
  // With a budget of 100 and answers of 60 (older) and 50, the total of 110 falls to 50 once the
  // older one is let go.
  while (runs.kept_bytes > runs.limits.bytes) {
    auto oldest = oldest_finished(runs, true);
    if (oldest == runs.kept.end()) {
      break;
    }
    let_go_locked(runs, oldest->second);
  }
  // Runs whose answer was let go still count here, running ones do not. While the count is above
  // the limit a finished run exists, so the lookup below cannot yield end(), which forget_locked
  // must not be given.
  auto finished = static_cast<std::size_t>(
      std::ranges::count_if(runs.kept, [](const auto& entry) { return entry.second.finished; }));
  for (; finished > runs.limits.finished; --finished) {
    forget_locked(runs, oldest_finished(runs, false));
  }
}

json::object resumed_run(const std::string& tab_id, const KeptRun& run) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - run.started);
  return {{"tabId", tab_id},          {"runId", run.run_id},
          {"connId", run.conn_id},    {"db", run.db ? json::value(*run.db) : json::value(nullptr)},
          {"stmt", run.stmt},         {"autoLimit", run.auto_limit},
          {"running", !run.finished}, {"elapsedMs", elapsed.count()}};
}

// Required: a page that names no tabs would otherwise have every run stopped.
Rpc<std::vector<std::string>> param_tab_ids(const json::value& params) {
  const auto* list = param(params, "tabIds").if_array();
  if (list == nullptr) {
    return std::unexpected(rpc_error("bad_request", "missing tabIds"));
  }
  std::vector<std::string> texts;
  // Items that are not strings are skipped without an error. An empty list is accepted, and
  // kept_runs_resume then drops every run of the owner.
  for (const auto& item : *list) {
    if (item.is_string()) {
      texts.emplace_back(item.as_string());
    }
  }
  return texts;
}

struct RunOfTab {
  std::string tab_id;
  std::string run_id;
};

Rpc<RunOfTab> read_run_of_tab(const json::value& params) {
  auto tab_id = param_text(params, "tabId");
  if (!tab_id) {
    return std::unexpected(tab_id.error());
  }
  auto run_id = param_text(params, "runId");
  if (!run_id) {
    return std::unexpected(run_id.error());
  }
  return RunOfTab{std::move(*tab_id), std::move(*run_id)};
}

// The kept run when the asking screen started it. The workspace is not asked: a page that moved
// to another workspace while its run went still takes that run's answer.
KeptRun* find_owned_locked(RunningRuns& runs, const RunOfTab& wanted,
                           const std::optional<std::string>& screen) {
  auto at = runs.kept.find(wanted.tab_id);
  // The run id guards against a tab that has since started another run. Two absent screens compare
  // equal. The pointer returned is valid only while the lock is held.
  if (at == runs.kept.end() || at->second.run_id != wanted.run_id || at->second.screen != screen) {
    return nullptr;
  }
  return &at->second;
}

boost::asio::awaitable<RpcText> wait_method(Call& call) {
  auto wanted = read_run_of_tab(call.params);
  if (!wanted) {
    co_return std::unexpected(wanted.error());
  }
  std::optional<base::Task<RpcText>> task;
  {
    // The task is copied out and the lock ends with this block: the join below may suspend until
    // the statement ends, and a std::mutex must not be held across that. Waiting does not remove
    // the entry; "runs.taken" does.
    auto& runs = call.core->running_runs;
    std::lock_guard lock(runs.mutex);
    const KeptRun* run = find_owned_locked(runs, *wanted, kept_run_owner(call.scope).screen);
    if (run == nullptr) {
      co_return std::unexpected(run_not_kept());
    }
    if (run->let_go) {
      co_return std::unexpected(*run->let_go);
    }
    task = run->task;
  }
  if (!task) {
    co_return std::unexpected(run_not_kept());
  }
  co_return run_answer(co_await task->join());
}

RpcResult taken_method(Call& call) {
  auto wanted = read_run_of_tab(call.params);
  if (!wanted) {
    return std::unexpected(wanted.error());
  }
  auto& runs = call.core->running_runs;
  std::lock_guard lock(runs.mutex);
  // Finding nothing is also answered with an empty object, so a repeated call does no harm, and a
  // late call for an older run leaves the tab's newer one alone.
  const KeptRun* run = find_owned_locked(runs, *wanted, kept_run_owner(call.scope).screen);
  // A run still going keeps its place: its answer is yet to be given.
  if (run != nullptr && run->finished) {
    forget_locked(runs, runs.kept.find(wanted->tab_id));
  }
  return json::object{};
}

RpcResult resume_method(Call& call) {
  auto tab_ids = param_tab_ids(call.params);
  if (!tab_ids) {
    return std::unexpected(tab_ids.error());
  }
  return kept_runs_resume(call.core->running_runs, kept_run_owner(call.scope), *tab_ids);
}

} // namespace

void kept_run_start(RunningRuns& runs, const std::string& tab_id, KeptRun run) {
  std::lock_guard lock(runs.mutex);
  // emplace leaves an existing key untouched, so the old entry has to go first; forgetting it also
  // takes its bytes off the total.
  if (auto at = runs.kept.find(tab_id); at != runs.kept.end()) {
    forget_locked(runs, at);
  }
  runs.kept.emplace(tab_id, std::move(run));
}

void kept_run_end(RunningRuns& runs, const std::string& tab_id, const std::string& run_id,
                  std::size_t bytes) {
  std::lock_guard lock(runs.mutex);
  auto at = runs.kept.find(tab_id);
  // An end that arrives after the run was replaced, forgotten or already ended changes nothing.
  if (at == runs.kept.end() || at->second.run_id != run_id || at->second.finished) {
    return;
  }
  KeptRun& run = at->second;
  run.finished = true;
  run.finished_order = ++runs.finished_count;
  if (bytes > runs.limits.bytes) {
    let_go_locked(runs, run); // alone: it would push out every other answer and still not fit
  } else {
    run.bytes = bytes;
    runs.kept_bytes += bytes;
  }
  // Needed after a let-go as well, since the number of finished runs has grown either way.
  keep_in_bounds_locked(runs);
}

void kept_runs_forget_all(RunningRuns& runs) {
  std::lock_guard lock(runs.mutex);
  runs.kept.clear();
  runs.kept_bytes = 0;
}

void kept_run_forget(RunningRuns& runs, const std::string& tab_id) {
  std::lock_guard lock(runs.mutex);
  if (auto at = runs.kept.find(tab_id); at != runs.kept.end()) {
    forget_locked(runs, at);
  }
}

KeptRunOwner kept_run_owner(const RequestScope& scope) {
  return {scope.workspace,
          scope.screen ? std::optional<std::string>(scope.screen->screen) : std::nullopt};
}

json::object kept_runs_resume(RunningRuns& runs, const KeptRunOwner& owner,
                              const std::vector<std::string>& tab_ids) {
  json::array resumed;
  json::array stopped;
  // Running tabs are noted here and cancelled once the lock is released, so running_runs_cancel is
  // not called with runs.mutex held.
  std::vector<std::string> to_stop;
  {
    std::lock_guard lock(runs.mutex);
    for (auto at = runs.kept.begin(); at != runs.kept.end();) {
      const auto& [tab_id, run] = *at;
      if (owner_of(run) != owner) {
        ++at;
        continue;
      }
      // With tabs {a} and runs kept for a and b, a is reported and stays, while b goes to stopped
      // and is cancelled below if it was still running.
      if (std::ranges::find(tab_ids, tab_id) != tab_ids.end()) {
        resumed.push_back(resumed_run(tab_id, run));
        ++at;
        continue;
      }
      stopped.push_back(
          json::object{{"tabId", tab_id}, {"stmt", run.stmt}, {"running", !run.finished}});
      if (!run.finished) {
        to_stop.push_back(tab_id);
      }
      // tab_id and run refer into the entry and must not be used once it is forgotten. The
      // iterator steps on first, because erasing from a std::map invalidates the erased position.
      auto gone = at++;
      forget_locked(runs, gone);
    }
  }
  for (const auto& tab_id : to_stop) {
    running_runs_cancel(runs, tab_id);
  }
  return {{"runs", std::move(resumed)}, {"stopped", std::move(stopped)}};
}

void add_kept_run_methods(MethodTable& table) {
  table.add_plain("runs.resume", resume_method);
  table.add_text("runs.wait", wait_method);
  table.add_plain("runs.taken", taken_method);
}

} // namespace lanternix::core
