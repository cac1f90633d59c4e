// core/gate/: the write gate every statement passes: who asks (origins), what they may do (access),
// the person's confirmation, the approval wait of outside clients, and the history and audit rows
// of each decision. It uses core/connections, core/workspaces, core/store and the JSON form of
// results from core/browse.
//
// The write gate: the one road every statement a person or an AI tool asks for takes to the
// database, whoever asks (the query editor, table pages, chart data, MongoDB finds, the agent's
// and MCP clients' tools).
//
// `run_statement` decides in a fixed order whether the origin may run the text at all (access to
// the connection, the environment's AI policy), whether the text writes, and what a write needs
// first: nothing, the person's confirmation (the interface, confirm.hpp), a person's
// approval (MCP clients, approval.hpp) or a refusal (the in-app agent). It then runs the text
// on the pooled read or write handle with the row cap and a 120 s timeout, writes the history
// row (and the audit entry of an audited team workspace) of every outcome that reached a
// decision, and answers {results, account, elapsedMs, limited, historyId}.
//
// The workspace of a run is fixed when it starts: checks, the row cap, history and audit all use
// that one, even when the user switches meanwhile. A run dropped at an await point (the "cancel"
// request) records nothing; once the engine has answered, the history row is written without a
// further suspension, so an abort cannot come between a committed write and its row.
#pragma once

#include "core/connections/pool_state.hpp"
#include "core/gate/access.hpp"
#include "core/gate/origin.hpp"
#include "core/rpc_error.hpp"
#include "core/runs.hpp"
#include "core/scope.hpp"
#include "core/store/records.hpp"
#include "engines/error.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

// Every run gets this long.
inline constexpr std::uint64_t gate_timeout_ms = 120000;

// One run as the gate takes it.
struct StatementRequest {
  RequestScope scope; // the asking request's; its workspace is the run's
  RunOrigin origin;
  std::string conn_id;
  std::string statement;              // one or more statements in the engine's language
  std::optional<std::string> db;      // an empty text counts as none
  std::optional<std::uint64_t> limit; // rows per statement at most; none for the workspace cap
  std::optional<RunConfirm> confirm;  // the token of a repeated write
  bool auto_limit = true;             // an interface read may get the automatic row limit
  engines::RowsSeen first_rows;       // a read's first rows while they are read, for a caller
                                      // that sends them on at once
};

// What a run that reached the engine answers.
struct GateAnswer {
  std::vector<engines::StatementResult> results;
  std::string account; // "read" or "write": the account that ran it
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> limited; // the automatic LIMIT's rows, when it cut a result
  std::string history_id;
};

// {results, account, elapsedMs, limited, historyId}, taking the results' rows over.
boost::json::object gate_answer_json(GateAnswer answer);
// The text of that object, byte for byte, written from the packed rows: a large result is never
// held as JSON values.
std::string gate_answer_text(const GateAnswer& answer);

// The gate's run, its answer as a record.
boost::asio::awaitable<Rpc<GateAnswer>> run_gated(std::shared_ptr<Core> core,
                                                  StatementRequest request);

// A read its caller already checked as the gate checks one (the connection at read level, the AI
// policy, the engine's judgement that the text only reads), with what those checks found.
struct CheckedRead {
  ConnTarget target;
  EngineHandle engine; // the handle the text was judged on
};

// The gate's run of such a read: the checks are not made again; the run, its row cap and its
// history row are the gate's as for any read.
boost::asio::awaitable<Rpc<GateAnswer>>
run_checked_read(std::shared_ptr<Core> core, StatementRequest request, CheckedRead checked);

// The gate's run, its answer as JSON, for the callers that pick rows out of it.
boost::asio::awaitable<RpcResult> run_statement(std::shared_ptr<Core> core,
                                                StatementRequest request);

// The body of the "run" request: the editor's text with the interface's origin for its tab,
// answered as JSON text.
boost::asio::awaitable<RpcText> run_from_editor(std::shared_ptr<Core> core, RunRequest run);

// ---- finishing a run ----

// What a decided run records, whatever its outcome.
struct RunContext {
  RequestScope scope; // with the run's workspace fixed
  RunOrigin origin;   // the one in force: after a tablet's approval it names that screen
  EnvRec env;
  std::string conn_id;
  std::string conn_name;
  std::optional<std::string> db;
  std::string statement;
  std::chrono::steady_clock::time_point started;
};

// Records the outcome of `run_statements` and answers it: the run's answer, or the engine error
// mapped for the user ("rejected" in history for a read-only refusal, "error" otherwise; a
// connect error also drops the connection's pooled handles and marks it "error"). A history row
// that cannot be written is logged; the answer stays what the run did.
Rpc<GateAnswer> finish_run(Core& core, const RunContext& run,
                           engines::EngineResult<std::vector<engines::StatementResult>> outcome,
                           std::string_view kind, std::optional<std::uint64_t> auto_limit);

// Records a write the gate refused ("rejected", the reason, kind "write", no rows, 0 ms).
void record_write_rejection(Core& core, const RunContext& run, std::string_view reason);

} // namespace lanternix::core
