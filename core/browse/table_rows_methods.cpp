/*
 * Connects four request names to the code that answers them. The row and widget requests hand
 * their parameters on unread, the plan request first checks its connection and statement, and the
 * export request becomes a plain record that is held back unless its path was picked in the save
 * dialog. One SaveChoices object, made when the methods are added, is shared by the dialog hook
 * and the export handler.
 */
#include "core/browse/table_rows_methods.hpp"

#include "core/browse/explain_method.hpp"
#include "core/browse/table_rows.hpp"
#include "core/browse/widget_data.hpp"
#include "core/dispatch.hpp"
#include "core/export/choices.hpp"
#include "core/export/inline.hpp"
#include "core/export/result.hpp"
#include "core/params.hpp"

#include <boost/json/object.hpp>
#include <memory>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

RpcError unchosen_path() {
  return bilingual_error("forbidden", "只能导出到在保存对话框里选定的文件",
                         "An export can only go to a file chosen in the save dialog");
}

// An absent member and one that is not a string both read as empty text, so export_request itself
// never refuses a request.
std::string member_text(const json::object& params, std::string_view name) {
  const auto* value = params.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

ExportRequest export_request(const json::object& params) {
  ExportRequest request;
  request.conn_id = member_text(params, "connId");
  if (const auto* db = params.if_contains("db"); db != nullptr && db->is_string()) {
    request.db = std::string(db->get_string());
  }
  request.statement = member_text(params, "stmt");
  request.format = member_text(params, "format");
  request.path = member_text(params, "path");
  return request;
}

// An inline export's path is the request layer's own temporary file; any other path must be a
// fresh choice of the save dialog.
awaitable<RpcResult> export_arm(SaveChoices& choices, Call& call, json::object params) {
  ExportRequest request = export_request(params);
  // The flag comes from the call's own parameters, the path from the params argument. An inline
  // run does not call take at all.
  if (!param_bool(call.params, "inline", false) && !choices.take(request.path.string())) {
    co_return std::unexpected(unchosen_path());
  }
  co_return co_await export_result(call.core, call.scope, std::move(request));
}

awaitable<RpcResult> explain_arm(Call& call) {
  auto conn_id = param_text(call.params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto statement = param_text(call.params, "stmt");
  if (!statement) {
    co_return std::unexpected(statement.error());
  }
  auto database = param_text_opt(call.params, "db");
  // An empty db counts as no database, as if it were absent.
  if (database && database->empty()) {
    database.reset();
  }
  co_return co_await explain_stmt(call.core, call.scope, std::move(*conn_id), std::move(database),
                                  std::move(*statement));
}

} // namespace

void add_table_data_methods(MethodTable& table) {
  table.add("table.rows", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await table_rows(call.core, call.scope, call.params);
  });
  table.add("widget.data", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await widget_data(call.core, call.scope, call.params);
  });
  table.add("explain", explain_arm);
  // The handler's copy of this pointer keeps the choices alive for export_arm, which holds only a
  // reference.
  auto choices = std::make_shared<SaveChoices>();
  remember_save_choices(table, choices);
  add_export_method(table, [choices](Call& call, json::object params) {
    return export_arm(*choices, call, std::move(params));
  });
}

} // namespace lanternix::core
