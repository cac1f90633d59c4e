// query, execute and explain: the tools that hand a statement to the write gate (or, for explain,
// ask the engine for its plan), with their row caps and summaries.
//
// The caller's scope is checked before anything reaches a database: the connection and its
// access, the AI policy of its environment and, for writes, the caller's write access. Every
// statement then runs through the write gate (`run_gated`), which checks again, waits for a
// person's approval where a write needs one, and records history and audit.
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/gate/gate.hpp"
#include "core/gate/result_json.hpp"
#include "core/gate/streamed_answer.hpp"
#include "core/language.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/read_check.hpp"
#include "engines/explain.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Rows per result an AI tool answers unless it asks; at most `query_most` without raw.
constexpr std::uint64_t tool_default_rows = 50;
constexpr std::uint64_t query_most = 200;
constexpr std::uint64_t raw_default_most = 1000;
// The gate's row cap of an execute; its answer is cut to `tool_default_rows` per result.
constexpr std::uint64_t execute_gate_cap = 10000;
constexpr std::uint64_t plan_rows = 100;

// Where the person lets AI tools at the data of a Schema-only environment, said after a refusal.
constexpr std::string_view schema_only_hint_zh =
    "要允许，把它的 AI 策略改成「结构 + 数据」（侧栏 → 环境操作 → 编辑环境 · {}）";
constexpr std::string_view schema_only_hint_en =
    "To allow it, set its AI policy to Schema + data (sidebar → Environment actions → Edit "
    "environment · {})";

std::uint64_t query_limit(const ToolCall& call, bool raw) {
  const auto asked = count_arg(call.args, "limit");
  if (!raw) {
    return asked ? std::clamp<std::uint64_t>(*asked, 1, query_most) : tool_default_rows;
  }
  const std::uint64_t max_rows =
      std::max<std::uint64_t>(current_workspace(*call.core, call.scope)->settings.max_rows, 1);
  return asked ? std::clamp<std::uint64_t>(*asked, 1, max_rows)
               : std::min(max_rows, raw_default_most);
}

// What query and execute read before anything else: the connection, the statement, the
// database, and the connection's check at read level.
struct StatementArgs {
  std::string conn_id;
  std::string statement;
  std::optional<std::string> db;
  ConnTarget target;
};

Rpc<StatementArgs> statement_args(const ToolCall& call) {
  auto conn_id = tool_connection_arg(*call.core, call);
  if (!conn_id) {
    return std::unexpected(std::move(conn_id.error()));
  }
  auto statement = arg_str(call.args, "statement");
  if (!statement) {
    return std::unexpected(rpc_error("bad_request", "missing statement"));
  }
  auto target =
      resolve_tool_connection(*call.core, call.scope, call.origin, *conn_id, Access::read);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  return StatementArgs{std::move(*conn_id), std::move(*statement), statement_database(call),
                       std::move(*target)};
}

// A refusal recorded as a rejected statement before it is answered.
RpcError rejected(const ToolCall& call, const StatementArgs& args, std::string_view reason,
                  std::string_view kind, RpcError refusal) {
  record_rejection(*call.core, call.scope, call.origin, args.conn_id, args.statement, reason, kind);
  return refusal;
}

// The refusal names a function the statement calls, the one thing the text may not show.
std::string query_write_refusal(RunSource source, const std::optional<std::string>& reason) {
  std::string refusal =
      source == RunSource::agent
          ? std::string(pick_text("这是写语句：用 propose_query 交给用户确认，不能自己执行",
                                  "This is a write: hand it to the user with propose_query — "
                                  "you can't run it yourself"))
          : std::string(pick_text("query 只执行只读语句；写入请用 execute（会请用户审批）",
                                  "query only runs reads; use execute for writes (the user "
                                  "approves them)"));
  if (reason && reason->find("calls ") != std::string::npos) {
    refusal += std::string(pick_text("（", " (")) + *reason + std::string(pick_text("）", ")"));
  }
  return refusal;
}

// "N rows · T ms" ("N rows affected · T ms" for execute) in the interface's language.
std::string run_summary(bool is_execute, std::uint64_t count, std::uint64_t elapsed_ms) {
  if (is_execute) {
    return language_is_english()
               ? fmt::format("{} affected · {} ms", count_phrase(count, "row", "rows"), elapsed_ms)
               : fmt::format("影响 {} 行 · {} ms", count, elapsed_ms);
  }
  return language_is_english()
             ? fmt::format("{} · {} ms", count_phrase(count, "row", "rows"), elapsed_ms)
             : fmt::format("{} 行 · {} ms", count, elapsed_ms);
}

// The run through the gate and its answer {results, account, summary}; a read the tool checked
// as the gate would (`checked`) is not checked again. A raw answer holds every row the gate read:
// for a caller that sends it on as text it is written straight from the packed rows, once, and
// where the caller sends text on at once, the first result's rows go out while the engine still
// reads (the history row is written after the last of them).
asio::awaitable<ToolResult> run_through_gate(ToolCall call, StatementArgs args,
                                             std::uint64_t gate_cap, std::uint64_t answer_cap,
                                             bool raw, bool is_execute,
                                             std::optional<EngineHandle> checked = std::nullopt) {
  StatementRequest request;
  request.scope = call.scope;
  request.origin = call.origin;
  request.conn_id = std::move(args.conn_id);
  request.statement = std::move(args.statement);
  request.db = std::move(args.db);
  request.limit = gate_cap;
  std::optional<StreamedAnswerText> streamed;
  if (raw && call.pieces != nullptr) {
    streamed.emplace([pieces = call.pieces](std::string text) { pieces->put(std::move(text)); },
                     json::object{{"results", nullptr}});
    request.first_rows = [&streamed](const std::vector<engines::Column>& columns,
                                     const engines::RowTable& rows) {
      streamed->rows_seen(columns, rows);
    };
  }
  Rpc<GateAnswer> outcome;
  if (checked) {
    CheckedRead read{std::move(args.target), std::move(*checked)};
    outcome = co_await run_checked_read(call.core, std::move(request), std::move(read));
  } else {
    outcome = co_await run_gated(call.core, std::move(request));
  }
  if (!outcome) {
    co_return std::unexpected(std::move(outcome.error()));
  }
  if (raw) {
    json::object answer{
        {"results", nullptr},
        {"account", outcome->account},
        {"summary", run_summary(false, total_rows(outcome->results), outcome->elapsed_ms)}};
    if (streamed) {
      auto rest = streamed->rest(answer, outcome->results);
      if (!rest) {
        co_return std::unexpected(
            rpc_error("internal", "the run's rows do not continue those already sent"));
      }
      co_return mcp::ObjectText{std::move(*rest)};
    }
    if (call.text_answer) {
      co_return mcp::ObjectText{answer_text_with_results(answer, outcome->results)};
    }
    answer["results"] = engines::statement_results_json(std::move(outcome->results));
    co_return answer;
  }
  json::array results =
      tool_results_json(engines::statement_results_json(std::move(outcome->results)), answer_cap);
  const std::uint64_t count = total_affected(results);
  co_return json::object{{"results", std::move(results)},
                         {"account", outcome->account},
                         {"summary", run_summary(is_execute, count, outcome->elapsed_ms)}};
}

} // namespace

asio::awaitable<ToolResult> query_tool(ToolCall call) {
  auto args = statement_args(call);
  if (!args) {
    co_return std::unexpected(std::move(args.error()));
  }
  // An environment whose AI policy keeps its data from AI callers is refused before any
  // connection is opened, recorded as the gate records it.
  if (auto policy = check_ai_policy(call.origin.source, args->target.env, true); !policy) {
    const std::string reason = policy.error().message;
    RpcError refusal = std::move(policy.error());
    if (args->target.env.ai_policy == "schema") {
      refusal.message +=
          std::string(pick_text("。", ". ")) +
          fmt::format(fmt::runtime(pick_text(schema_only_hint_zh, schema_only_hint_en)),
                      args->target.env.name);
    }
    co_return std::unexpected(rejected(call, *args, reason, "read", std::move(refusal)));
  }
  auto pooled = co_await get_pooled(call.core, call.scope, args->conn_id, args->db, false);
  if (!pooled) {
    co_return std::unexpected(std::move(pooled.error()));
  }
  std::string text = args->statement;
  auto batch = co_await engines::classify_read_path(pooled->engine, args->db.value_or(""),
                                                        std::move(text));
  if (!batch) {
    co_return std::unexpected(engine_error_to_rpc(batch.error()));
  }
  if (batch->write) {
    co_return std::unexpected(rejected(
        call, *args, pick_text("query 工具不执行写语句", "The query tool doesn't run writes"),
        "write", rpc_error("read_only", query_write_refusal(call.origin.source, batch->reason))));
  }
  const auto* raw_arg = call.args.if_contains("raw");
  const bool raw = raw_arg != nullptr && raw_arg->is_bool() && raw_arg->get_bool();
  const std::uint64_t limit = query_limit(call, raw);
  // One row more than the answer holds is read, so that a cut answer can say so.
  const std::uint64_t read_rows = raw ? limit : limit + 1;
  co_return co_await run_through_gate(std::move(call), std::move(*args), read_rows, limit, raw,
                                      false, std::move(pooled->engine));
}

asio::awaitable<ToolResult> execute_tool(ToolCall call) {
  auto args = statement_args(call);
  if (!args) {
    co_return std::unexpected(std::move(args.error()));
  }
  if (call.origin.source != RunSource::mcp) {
    co_return std::unexpected(
        rejected(call, *args, pick_text("Agent 不能直接写入", "The Agent can't write directly"),
                 "write", rpc_error("forbidden", "execute is only available through MCP")));
  }
  // Refused before anyone is asked to approve: no answer could let this write run.
  if (args->target.env.ai_policy == "schema") {
    const EnvRec& env = args->target.env;
    RpcError refusal = bilingual_error(
        "forbidden",
        std::string(
            "环境 {} 的 AI 策略是「仅结构」：lanx、MCP 应用和 Agent 不能对它的数据执行语句，"
            "这次写入没有提交审批。") +
            std::string(schema_only_hint_zh),
        std::string("The AI policy of {} is Schema only: lanx, MCP apps and the Agent can't run "
                    "statements on its data, so this write was not sent for approval. ") +
            std::string(schema_only_hint_en),
        {env.name, env.name});
    const std::string reason = refusal.message;
    co_return std::unexpected(rejected(call, *args, reason, "write", std::move(refusal)));
  }
  if (connection_access(*call.core, call.scope, call.origin, args->conn_id) != Access::write) {
    const EnvRec& env = args->target.env;
    RpcError refusal = bilingual_error(
        "read_only", "你在 {} 只有只读权限，不能执行写语句（{} 的共享、你的角色或这个应用的授权）",
        "You have read-only access in {}: writes aren't allowed ({}'s share, your role or this "
        "app's authorization)",
        {env.name, args->target.conn_name});
    co_return std::unexpected(rejected(call, *args, pick_text("只读权限", "Read-only access"),
                                       "write", std::move(refusal)));
  }
  co_return co_await run_through_gate(std::move(call), std::move(*args), execute_gate_cap,
                                      tool_default_rows, false, true);
}

asio::awaitable<ToolResult> explain_tool(ToolCall call) {
  auto named = readable_connection(call);
  if (!named) {
    co_return std::unexpected(std::move(named.error()));
  }
  auto statement = arg_str(call.args, "statement");
  // A plan names values and its errors quote them: an environment that keeps its data from AI
  // callers keeps its plans from them too, recorded as query records it.
  if (auto policy = check_ai_policy(call.origin.source, named->target.env, true); !policy) {
    record_rejection(*call.core, call.scope, call.origin, named->id, statement.value_or(""),
                     policy.error().message, "read");
    co_return std::unexpected(std::move(policy.error()));
  }
  RunContext run;
  run.started = std::chrono::steady_clock::now();
  run.scope = call.scope;
  run.origin = call.origin;
  run.env = std::move(named->target.env);
  run.conn_id = std::move(named->id);
  run.conn_name = std::move(named->target.conn_name);
  run.db = statement_database(call);
  auto pooled = co_await get_pooled(call.core, call.scope, run.conn_id, run.db, false);
  if (!pooled) {
    co_return std::unexpected(std::move(pooled.error()));
  }
  // Checked after the connection, so an unreachable one answers its own error first.
  if (!statement) {
    co_return std::unexpected(rpc_error("bad_request", "missing statement"));
  }
  run.statement = *statement;
  auto plan = co_await engines::explain_statement(pooled->engine, run.db.value_or(""),
                                                  std::move(*statement));
  engines::EngineResult<std::vector<engines::StatementResult>> outcome;
  if (plan) {
    outcome.emplace().push_back(std::move(*plan));
  } else {
    outcome = std::unexpected(std::move(plan.error()));
  }
  // Recorded as a read, as query's runs are.
  auto finished = finish_run(*call.core, run, std::move(outcome), "read", std::nullopt);
  if (!finished) {
    co_return std::unexpected(std::move(finished.error()));
  }
  json::object answer =
      tool_result_json(result_json(std::move(finished->results.front())), plan_rows);
  answer["summary"] = pick_text("执行计划", "Plan");
  co_return answer;
}

} // namespace lanternix::core
