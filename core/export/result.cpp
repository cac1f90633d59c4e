/*
 * Runs one read statement and writes its last result to the requested path. The request has to
 * pass the export permission, the connection's access check, the pool and the read classification
 * before the statement runs under a row cap. The file is then written through base::run_blocking,
 * and the history entry is saved after it, so a record of success implies a finished file. The
 * start time and the request are shared by the failure and success records.
 */
#include "core/export/result.hpp"

#include "base/async/blocking.hpp"
#include "base/time.hpp"
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/export/file.hpp"
#include "core/gate/access.hpp"
#include "core/gate/history.hpp"
#include "core/gate/origin.hpp"
#include "core/language.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/literal.hpp"
#include "engines/read_check.hpp"
#include "engines/run.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// Personal workspaces, team Admins, and members whose role has the Export data capability.
bool may_export(const Workspace& workspace) {
  if (!workspace.team || workspace.me.is_admin) {
    return true;
  }
  const RoleRec* role = my_role(workspace);
  // A member for whom no role is found is refused.
  return role != nullptr && role->can_export;
}

// Fills the fields that success and failure have in common; the caller adds result, elapsed time,
// and rows or error.
HistoryEntry export_entry(const ConnTarget& target, const ExportRequest& request) {
  HistoryEntry entry;
  entry.env = target.env;
  entry.conn_id = request.conn_id;
  entry.conn_name = target.conn_name;
  entry.db = request.db;
  entry.statement = request.statement;
  entry.kind = "export";
  return entry;
}

RpcError write_failure(const ExportWriteError& failure, const std::filesystem::path& path) {
  // A path that cannot be opened counts as a mistake in the request; a failure after opening is an
  // internal error.
  if (failure.step == ExportWriteError::Step::open) {
    return bilingual_error("bad_request", "无法写入 {}：{}", "Can't write {}: {}",
                           {path.string(), failure.error.message()});
  }
  return rpc_error("internal", failure.error.message());
}

RpcError unrecorded_export(const RpcError& store_failure) {
  return bilingual_error("internal", "文件已导出，但历史记录没能写入：{}",
                         "The file was exported, but its history record could not be saved: {}",
                         {store_failure.message});
}

// A failed export of a query as its history row and answer: the engine's error, mapped.
RpcResult recorded_failure(Core& core, const RequestScope& scope, const RunOrigin& origin,
                           HistoryEntry entry, std::chrono::steady_clock::time_point started,
                           const engines::EngineError& error) {
  RpcError mapped = engine_error_to_rpc(error);
  entry.result = "error";
  entry.reason = mapped.message;
  entry.error = mapped.message;
  entry.elapsed_ms = base::elapsed_ms(started);
  // If the history row cannot be saved, the store's error is answered in place of the engine's.
  if (auto recorded = record_history(core, scope, origin, entry); !recorded) {
    return std::unexpected(recorded.error());
  }
  return std::unexpected(std::move(mapped));
}

} // namespace

awaitable<RpcResult> export_result(std::shared_ptr<Core> core, RequestScope scope,
                                   ExportRequest request) {
  // Done first, so the pool, the classification and the history entry agree that an empty name
  // means no database.
  if (request.db && request.db->empty()) {
    request.db.reset();
  }
  const RunOrigin origin = ui_run_origin(scope, std::nullopt);
  // Everything this export records belongs to the workspace it started in.
  scope.workspace = current_workspace_id(*core, scope);
  std::uint64_t cap = 1;
  {
    // The inner block drops the workspace before the first co_await; only the cap is carried on.
    auto workspace = current_workspace(*core, scope);
    if (!may_export(*workspace)) {
      record_rejection(*core, scope, origin, request.conn_id, request.statement,
                       pick_text("没有导出能力", "No export capability"), "export");
      co_return std::unexpected(bilingual_error("forbidden", "你的角色没有「导出数据」能力",
                                                "Your role doesn't have the Export data "
                                                "capability"));
    }
    // A setting of 0 becomes a cap of 1.
    cap = std::max<std::uint64_t>(workspace->settings.max_export, 1);
  }
  auto target = resolve_tool_connection(*core, scope, origin, request.conn_id, Access::read);
  if (!target) {
    co_return std::unexpected(target.error());
  }
  auto pooled = co_await get_pooled(core, scope, request.conn_id, request.db, false);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  // A copy, because the classification consumes it and the request's text is needed again for the
  // run and the history.
  std::string text = request.statement;
  // Starts once the connection is held, so the recorded time covers classification, run and file
  // writing but not the wait for the pool.
  const auto started = std::chrono::steady_clock::now();
  auto batch = co_await engines::classify_read_path(pooled->engine, request.db.value_or(""),
                                                        std::move(text));
  if (!batch && engines::sql_flavour(pooled->engine->kind).has_value()) {
    // The server could not plan the text to say what it calls: its error, recorded as a run's.
    co_return recorded_failure(*core, scope, origin, export_entry(*target, request), started,
                               batch.error());
  }
  // For engines without an SQL flavour the error is answered without a history row.
  if (!batch) {
    co_return std::unexpected(engine_error_to_rpc(batch.error()));
  }
  if (batch->write) {
    co_return std::unexpected(bilingual_error("bad_request", "只能导出查询语句的结果",
                                              "Only query results can be exported"));
  }

  engines::RunOptions options;
  options.max_rows = cap;
  options.timeout_ms = export_timeout_ms;
  // Read-only mode applies in addition to the classification above.
  options.read_only = true;
  // One row past the cap, so that a query with more rows than the cap is seen to be cut rather
  // than ending exactly at its automatic limit.
  engines::AutoLimit automatic;
  automatic.on = true;
  // With a cap of 100 the automatic limit is 101: a query with exactly 100 rows is whole, one with
  // 101 is cut to 100 and marked truncated.
  automatic.rows = cap + 1;
  std::string database = request.db.value_or(std::string());
  // Filled again because the earlier move left this string unspecified.
  text = request.statement;
  auto results = co_await engines::run_statements(pooled->engine, std::move(database),
                                                  std::move(text), options, automatic);
  HistoryEntry entry = export_entry(*target, request);
  if (!results) {
    co_return recorded_failure(*core, scope, origin, std::move(entry), started, results.error());
  }
  // Must come before back(), which is undefined on an empty list.
  if (results->empty()) {
    co_return std::unexpected(
        bilingual_error("bad_request", "没有结果可以导出", "Nothing to export"));
  }

  // Read before the result is moved into the job below.
  const bool truncated = results->back().truncated;
  const ExportFormat format = export_format(request.format);
  // The job owns the result and its own copy of the path, so it shares neither with this coroutine
  // while it runs.
  auto job = [result = std::move(results->back()), path = request.path, format] {
    return write_export_file(path, result, format);
  };
  auto written = co_await base::run_blocking(std::move(job));
  // Two layers of failure: the outer one means the job itself failed, the inner one that the file
  // could not be opened or written. After both checks, **written is the row count.
  if (!written) {
    co_return std::unexpected(rpc_error("internal", written.error()));
  }
  if (!*written) {
    co_return std::unexpected(write_failure(written->error(), request.path));
  }

  entry.result = "ok";
  entry.rows = **written;
  entry.elapsed_ms = base::elapsed_ms(started);
  // The file stays in place when this fails, and the message says that it was exported.
  if (auto recorded = record_history(*core, scope, origin, entry); !recorded) {
    co_return std::unexpected(unrecorded_export(recorded.error()));
  }
  co_return json::object{
      {"rows", **written}, {"path", request.path.string()}, {"truncated", truncated}};
}

} // namespace lanternix::core
