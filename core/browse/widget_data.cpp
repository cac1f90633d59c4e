#include "core/browse/widget_data.hpp"

#include "base/text.hpp"
#include "core/connections/pool.hpp"
#include "core/connections/read_access.hpp"
#include "core/gate/gate.hpp"
#include "core/gate/origin.hpp"
#include "core/params.hpp"
#include "engines/read_check.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// The last result, searching from the end, whose columns are a non-empty list.
const json::object* last_table(const json::value& gated) {
  const auto* answer = gated.if_object();
  const auto* results = answer ? answer->if_contains("results") : nullptr;
  if (results == nullptr || !results->is_array()) {
    return nullptr;
  }
  const json::array& list = results->get_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto* result = it->if_object();
    const auto* columns = result ? result->if_contains("columns") : nullptr;
    if (columns != nullptr && columns->is_array() && !columns->get_array().empty()) {
      return result;
    }
  }
  return nullptr;
}

RpcError writing_chart() {
  return bilingual_error("forbidden", "这条语句会写入数据，不能用来刷新图表",
                         "That statement writes: it can't refresh a chart");
}

} // namespace

json::object widget_chart(const json::value& gated) {
  json::array columns;
  json::array rows;
  bool truncated = false;
  if (const json::object* result = last_table(gated)) {
    for (const json::value& column : result->at("columns").get_array()) {
      const auto* fields = column.if_object();
      const auto* name = fields ? fields->if_contains("name") : nullptr;
      columns.push_back(name != nullptr ? *name : json::value(nullptr));
    }
    if (const auto* cut = result->if_contains("truncated"); cut != nullptr && cut->is_bool()) {
      truncated = cut->get_bool();
    }
    if (const auto* all = result->if_contains("rows"); all != nullptr && all->is_array()) {
      const json::array& list = all->get_array();
      truncated = truncated || list.size() > widget_chart_rows;
      const std::size_t kept = std::min<std::size_t>(list.size(), widget_chart_rows);
      rows.reserve(kept);
      for (std::size_t i = 0; i < kept; ++i) {
        rows.push_back(list[i]);
      }
    }
  }
  return json::object{
      {"columns", std::move(columns)}, {"rows", std::move(rows)}, {"truncated", truncated}};
}

awaitable<RpcResult> widget_data(std::shared_ptr<Core> core, RequestScope scope,
                                 json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto db = param_text_opt(params, "db");
  if (db && db->empty()) {
    db.reset();
  }
  auto statement = param_text_opt(params, "statement");
  if (!statement || base::trim(*statement).empty()) {
    co_return std::unexpected(rpc_error("bad_request", "missing statement"));
  }
  // The pool checks no access: a member who may not read the connection gets no handle of it.
  if (auto access = check_read_access(*core, scope, *conn_id); !access) {
    co_return std::unexpected(access.error());
  }
  auto pooled = co_await get_pooled(core, scope, *conn_id, db, false);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  std::string text = *statement;
  auto batch = co_await engines::classify_read_path(pooled->engine, db.value_or(""), std::move(text));
  if (!batch) {
    co_return std::unexpected(engine_error_to_rpc(batch.error()));
  }
  if (batch->write) {
    co_return std::unexpected(writing_chart());
  }
  StatementRequest request;
  request.scope = scope;
  request.origin = ui_run_origin(scope, std::nullopt);
  request.conn_id = std::move(*conn_id);
  request.statement = std::move(*statement);
  request.db = std::move(db);
  request.limit = widget_run_rows;
  request.auto_limit = false;
  auto gated = co_await run_statement(core, std::move(request));
  if (!gated) {
    co_return std::unexpected(gated.error());
  }
  co_return widget_chart(*gated);
}

} // namespace lanternix::core
