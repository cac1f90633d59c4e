/*
 * Takes a statement from request to recorded answer. run_gated resolves the connection, checks the
 * AI policy, borrows a read handle and has the text classified on it; a read goes on through
 * read_run to execute_run, while a write is handed to run_write together with that handle.
 * run_checked_read joins after the checks, and execute_run ends in finish_run, which records the
 * outcome and builds the answer. A RunContext travels through all of this, and its environment and
 * connection name must be filled in before record_refusal or finish_run copies them into a history
 * entry.
 */
#include "core/gate/gate.hpp"

#include "base/memory.hpp"
#include "base/time.hpp"
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/gate/detail.hpp"
#include "core/gate/history.hpp"
#include "core/gate/result_json.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/literal.hpp"
#include "engines/read_check.hpp"
#include "engines/run.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <shared_mutex>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Gives the pool lookup and the history entry one form for a run without a database.
std::optional<std::string> normal_db(std::optional<std::string> db) {
  if (db && db->empty()) {
    return std::nullopt;
  }
  return db;
}

// The caller's limit within the workspace's row limit; never 0.
std::uint64_t row_cap_for(Core& core, const RequestScope& scope,
                          const std::optional<std::uint64_t>& limit) {
  // With a workspace maximum of 1000, a limit of 50 gives 50, a limit of 5000 or none gives 1000,
  // and a limit of 0 is raised to 1.
  const std::uint64_t most = current_workspace(core, scope)->settings.max_rows;
  return std::max<std::uint64_t>(limit ? std::min(*limit, most) : most, 1);
}

// AI callers always read within the cap; the interface takes the user's automatic limit when
// the request allows it.
std::optional<std::uint64_t> read_auto_limit(Core& core, const StatementRequest& request,
                                             std::uint64_t cap) {
  if (is_ai_source(request.origin.source)) {
    return cap;
  }
  if (!request.auto_limit) {
    return std::nullopt;
  }
  AutoLimit chosen;
  {
    // The preference is copied out so that the shared lock covers just the read.
    std::shared_lock lock(core.prefs_mutex);
    chosen = core.prefs.auto_limit;
  }
  if (!chosen.on) {
    return std::nullopt;
  }
  // The user's choice cannot exceed the cap: 500 rows chosen under a cap of 200 gives 200.
  return std::min(chosen.rows, cap);
}

// Fills what refusals and finished runs have in common; the caller still has to set the result,
// the kind and any reason, rows or time.
HistoryEntry history_entry(const RunContext& run) {
  HistoryEntry entry;
  entry.env = run.env;
  entry.conn_id = run.conn_id;
  entry.conn_name = run.conn_name;
  entry.db = run.db;
  entry.statement = run.statement;
  return entry;
}

// An affected count, even 0, takes the place of counting returned rows and documents. An update
// that affects 3 rows followed by a select returning 10 gives 13.
std::uint64_t rows_of(const std::vector<engines::StatementResult>& results) {
  std::uint64_t rows = 0;
  for (const auto& result : results) {
    rows += result.affected ? *result.affected
                            : result.rows.size() + (result.docs ? result.docs->size() : 0);
  }
  return rows;
}

// Answers the limit itself, not the number of rows returned, and only if a limit was set and at
// least one result is marked as limited.
std::optional<std::uint64_t> limited_by(const std::vector<engines::StatementResult>& results,
                                        const std::optional<std::uint64_t>& auto_limit) {
  const bool any_limited = std::any_of(results.begin(), results.end(),
                                       [](const auto& result) { return result.limited; });
  if (auto_limit && any_limited) {
    return auto_limit;
  }
  return std::nullopt;
}

// The answer's fields in their order, its results as given.
json::object answer_json_with(const GateAnswer& answer, json::value results) {
  // Boost.JSON objects keep insertion order, so this list fixes the field order for both the
  // object and the text form of the answer.
  return json::object{
      {"results", std::move(results)},
      {"account", answer.account},
      {"elapsedMs", answer.elapsed_ms},
      {"limited", answer.limited ? json::value(*answer.limited) : json::value(nullptr)},
      {"historyId", answer.history_id},
  };
}

// A refusal of the gate's checks: "rejected" with its reason, no rows, 0 ms.
void record_refusal(Core& core, const RunContext& run, std::string_view reason,
                    std::string_view kind) {
  HistoryEntry entry = history_entry(run);
  entry.result = "rejected";
  entry.reason = std::string(reason);
  entry.kind = std::string(kind);
  record_history_or_log(core, run.scope, run.origin, entry);
}

} // namespace

// Takes the answer by value because the loop moves each result out; answer_json_with afterwards
// reads only the remaining fields.
json::object gate_answer_json(GateAnswer answer) {
  json::array results;
  results.reserve(answer.results.size());
  for (auto& result : answer.results) {
    results.push_back(result_json(std::move(result))); // each block of rows freed once unpacked
  }
  return answer_json_with(answer, std::move(results));
}

// The null stands in the place of the results, which are passed separately so they can be written
// from their packed form.
std::string gate_answer_text(const GateAnswer& answer) {
  return answer_text_with_results(answer_json_with(answer, nullptr), answer.results);
}

boost::asio::awaitable<Rpc<GateAnswer>> execute_run(std::shared_ptr<Core> core, RunContext run,
                                                    EngineHandle engine, std::uint64_t cap,
                                                    bool write,
                                                    std::optional<std::uint64_t> auto_limit,
                                                    engines::RowsSeen first_rows) {
  engines::RunOptions options;
  options.max_rows = cap;
  options.timeout_ms = gate_timeout_ms;
  // A second guard behind the classification: a write refused here comes back as an engine error,
  // which finish_run records.
  options.read_only = !write;
  options.first_rows = std::move(first_rows);
  engines::AutoLimit automatic;
  if (auto_limit) {
    automatic.on = true;
    automatic.rows = *auto_limit;
  }
  // The database and text are copied because finish_run still needs the whole run once the engine
  // has answered.
  std::string database = run.db.value_or(std::string());
  std::string text = run.statement;
  auto outcome = co_await engines::run_statements(std::move(engine), std::move(database),
                                                  std::move(text), options, automatic);
  // No suspension from here to the history row: an abort cannot separate them.
  co_return finish_run(*core, run, std::move(outcome), write ? "write" : "read", auto_limit);
}

namespace {

// The run as the request starts it, its workspace fixed.
RunContext started_run(Core& core, const StatementRequest& request) {
  // The clock starts before any check, so the elapsed time of a gated read includes resolving the
  // connection, waiting for a handle and classifying the text. The workspace id is written back
  // into the scope, which is what later lookups use.
  RunContext run;
  run.started = std::chrono::steady_clock::now();
  run.scope = request.scope;
  run.scope.workspace = current_workspace_id(core, request.scope);
  run.origin = request.origin;
  run.conn_id = request.conn_id;
  run.db = normal_db(request.db);
  run.statement = request.statement;
  return run;
}

// The request is taken by reference and its first_rows is moved out. That holds because both
// callers await this directly and keep the request in their own frames; started detached, it could
// outlive the request.
boost::asio::awaitable<Rpc<GateAnswer>> read_run(std::shared_ptr<Core> core, RunContext run,
                                                 StatementRequest& request, EngineHandle engine) {
  const std::uint64_t cap = row_cap_for(*core, run.scope, request.limit);
  const auto auto_limit = read_auto_limit(*core, request, cap);
  co_return co_await execute_run(core, std::move(run), std::move(engine), cap, false, auto_limit,
                                 std::move(request.first_rows));
}

} // namespace

boost::asio::awaitable<Rpc<GateAnswer>>
run_checked_read(std::shared_ptr<Core> core, StatementRequest request, CheckedRead checked) {
  // Timing begins here, so the checks the caller made beforehand are not part of the elapsed time.
  RunContext run = started_run(*core, request);
  run.env = std::move(checked.target.env);
  run.conn_name = std::move(checked.target.conn_name);
  co_return co_await read_run(core, std::move(run), request, std::move(checked.engine));
}

// The order matters: the policy check needs the resolved environment, and classification needs a
// live handle. Refused access and a refused policy are recorded here; a failure to get the handle
// returns without this function writing a row.
boost::asio::awaitable<Rpc<GateAnswer>> run_gated(std::shared_ptr<Core> core,
                                                  StatementRequest request) {
  RunContext run = started_run(*core, request);

  // Read access is asked for even if the text turns out to write, since that is not known yet;
  // run_write checks write access itself.
  auto target = resolve_tool_connection(*core, run.scope, run.origin, run.conn_id, Access::read);
  if (!target) {
    // The environment and connection name are not resolved at this point, so this goes through
    // record_rejection with the bare connection id instead of record_refusal.
    record_rejection(*core, run.scope, run.origin, run.conn_id, run.statement,
                     target.error().message, "read");
    co_return std::unexpected(target.error());
  }
  run.env = std::move(target->env);
  run.conn_name = std::move(target->conn_name);
  if (auto policy = check_ai_policy(run.origin.source, run.env, true); !policy) {
    record_refusal(*core, run, policy.error().message, "read");
    co_return std::unexpected(policy.error());
  }

  auto read = co_await get_pooled(core, run.scope, run.conn_id, run.db, false);
  if (!read) {
    co_return std::unexpected(read.error());
  }
  // A copy, since run.statement is still needed for execution and for the history row.
  std::string text = run.statement;
  auto batch =
      co_await engines::classify_read_path(read->engine, run.db.value_or(""), std::move(text));
  if (!batch && engines::sql_flavour(read->engine->kind).has_value()) {
    // The SQL servers were asked what the text calls and could not plan it: the answer and the
    // history row are the server's error, as the run itself would have had them.
    co_return finish_run(*core, run, std::unexpected(std::move(batch.error())), "read",
                         std::nullopt);
  }
  // For the other engines, a text that cannot be classified is answered with the mapped error and
  // no history row is written here.
  if (!batch) {
    co_return std::unexpected(engine_error_to_rpc(batch.error()));
  }
  // The decision is made once for the whole text, not statement by statement.
  if (!batch->write) {
    co_return co_await read_run(core, std::move(run), request, read->engine);
  }
  // Must be computed before the run is moved into the WriteRun, because it reads the run's scope.
  const std::uint64_t cap = row_cap_for(*core, run.scope, request.limit);
  WriteRun write;
  write.run = std::move(run);
  write.confirm = std::move(request.confirm);
  write.read_engine = read->engine;
  write.batch = std::move(*batch);
  write.cap = cap;
  co_return co_await run_write(core, std::move(write));
}

boost::asio::awaitable<RpcResult> run_statement(std::shared_ptr<Core> core,
                                                StatementRequest request) {
  auto answer = co_await run_gated(std::move(core), std::move(request));
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return gate_answer_json(std::move(*answer));
}

boost::asio::awaitable<RpcText> run_from_editor(std::shared_ptr<Core> core, RunRequest run) {
  StatementRequest request;
  // The origin is derived from the scope, so it has to be built before the next line moves the
  // scope away.
  request.origin = ui_run_origin(run.scope, run.tab_id);
  request.scope = std::move(run.scope);
  request.conn_id = std::move(run.conn_id);
  request.statement = std::move(run.stmt);
  request.db = std::move(run.db);
  request.confirm = std::move(run.confirm);
  request.auto_limit = run.auto_limit;
  std::string text;
  {
    // The inner block ends the answer's life as soon as its text exists. Without it, the packed
    // rows could still be held when the free memory is handed back below.
    auto answer = co_await run_gated(std::move(core), std::move(request));
    if (!answer) {
      co_return std::unexpected(std::move(answer.error()));
    }
    text = gate_answer_text(*answer);
  }
  // The rows are gone; the text, a mapping of its own, goes back when the bridge has sent it.
  // Handing the heaps' free pages back takes tens of milliseconds after a large result, so it
  // runs beside the answer's sending instead of ahead of it.
  if (text.size() >= base::large_result_bytes) {
    boost::asio::post(co_await boost::asio::this_coro::executor, base::give_back_free_memory);
  }
  co_return text;
}

// A plain function rather than a coroutine, so nothing can suspend between the engine's outcome
// and the history row. The elapsed time is taken once, before recording, and the row and the
// answer share it.
Rpc<GateAnswer> finish_run(Core& core, const RunContext& run,
                           engines::EngineResult<std::vector<engines::StatementResult>> outcome,
                           std::string_view kind, std::optional<std::uint64_t> auto_limit) {
  const std::uint64_t elapsed = base::elapsed_ms(run.started);
  HistoryEntry entry = history_entry(run);
  entry.kind = std::string(kind);
  entry.elapsed_ms = elapsed;
  if (!outcome) {
    RpcError mapped = engine_error_to_rpc(outcome.error());
    entry.result = mapped.code == "read_only" ? "rejected" : "error";
    if (mapped.code == "connect") {
      tool_conn_error(core.pool, run.conn_id, mapped);
    }
    // Both fields get the same message because they feed different records: the history row
    // prefers error, while the audit detail reads only reason.
    entry.reason = mapped.message;
    entry.error = mapped.message;
    record_history_or_log(core, run.scope, run.origin, entry);
    return std::unexpected(std::move(mapped));
  }

  entry.result = "ok";
  // Rows are counted, and the limit below is worked out, before the results are moved into the
  // answer; afterwards the outcome would no longer hold them.
  entry.rows = rows_of(*outcome);
  // Committed is committed: the answer says what the run did whether or not its row was saved.
  std::string history_id = record_history_or_log(core, run.scope, run.origin, entry);
  GateAnswer answer;
  answer.limited = limited_by(*outcome, auto_limit);
  answer.results = std::move(*outcome);
  answer.account = std::string(kind);
  answer.elapsed_ms = elapsed;
  answer.history_id = std::move(history_id);
  return answer;
}

// Makes the file-local record_refusal available to the write path, with the kind fixed.
void record_write_rejection(Core& core, const RunContext& run, std::string_view reason) {
  record_refusal(core, run, reason, "write");
}

} // namespace lanternix::core
