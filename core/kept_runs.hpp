// Each tab's latest run, kept until the page has its answer, so that a page loaded again (its web
// process ended and the window reloaded it) gets back the work its tabs had started.
//
// "run" keeps the run under its tab from its start; the page says "runs.taken" once the answer
// is shown. A page that loads asks "runs.resume" with the tabs it has: it learns which of them
// have a run still going or an answer it never took, and "runs.wait" hands it that answer (at
// once, or when the run ends) exactly as "run" would have. A run whose tab the page no longer has
// cannot be given back: a running one is stopped on the server and both kinds are named in the
// answer, so the page can say so. An answer waiting for confirmation is kept like any other and
// asked again by the page; nothing here runs a statement.
//
// Kept answers are bounded for a page that never asks (a tablet, an older page): past the byte
// budget the oldest answers are let go (the page is told the run finished and where its outcome
// is recorded), past the count the oldest finished runs are forgotten.
#pragma once

#include "core/dispatch.hpp"
#include "core/runs_state.hpp"

#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace lanternix::core {

// Keeps a run that starts in a tab, replacing what the tab kept before.
void kept_run_start(RunningRuns& runs, const std::string& tab_id, KeptRun run);
// The run ended with an answer of this size; older answers may be let go to stay in budget.
void kept_run_end(RunningRuns& runs, const std::string& tab_id, const std::string& run_id,
                  std::size_t bytes);
// Forgets whatever the tab keeps ("cancel": the person stopped it).
void kept_run_forget(RunningRuns& runs, const std::string& tab_id);
// The core's end: kept tasks hold executors of the reactor, which goes after the families.
void kept_runs_forget_all(RunningRuns& runs);

// Who asks: the runs of one workspace and one screen belong to the page that shows them. Waiting
// for a run and taking its answer ask for the same screen only.
struct KeptRunOwner {
  std::optional<std::string> workspace;
  std::optional<std::string> screen;

  bool operator==(const KeptRunOwner&) const = default;
};
KeptRunOwner kept_run_owner(const RequestScope& scope);

// {runs: [{tabId, runId, connId, db, stmt, autoLimit, running, elapsedMs}], stopped: [{tabId,
// stmt, running}]}: the owner's kept runs of the given tabs, and those of every other tab, which
// are stopped (when running) and forgotten.
boost::json::object kept_runs_resume(RunningRuns& runs, const KeptRunOwner& owner,
                                     const std::vector<std::string>& tab_ids);

// Adds "runs.resume", "runs.wait" and "runs.taken".
void add_kept_run_methods(MethodTable& table);

} // namespace lanternix::core
