/*
 * Answers the calls that load and save a tab layout and list the statement history. Each handler
 * works in the workspace named by the request or, without one, in the current one. Loading and
 * saving build their store key with the same tabs_key, so a layout is found again only from the
 * same workspace and screen. The layout is stored as one JSON text, while history is read row by
 * row with SQL.
 */
#include "core/tab_handlers.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/gate/history.hpp"
#include "core/params.hpp"
#include "core/store/records.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::uint64_t history_default_limit = 200;
constexpr std::uint64_t history_most = 1000;

std::string request_workspace(Core& core, const RequestScope& scope) {
  return scope.workspace ? *scope.workspace : core.workspaces.current_id();
}

json::value empty_layout() {
  return json::object{{"tabs", json::array{}}, {"activeId", nullptr}};
}

RpcResult tabs_load_method(Call& call) {
  auto stored = tabs_load(call.core->store, tabs_key(*call.core, call.scope));
  if (!stored) {
    return std::unexpected(stored.error());
  }
  // Nothing saved yet is not an error: the client gets a layout of the usual shape with no tabs.
  if (!*stored) {
    return empty_layout();
  }
  boost::system::error_code error;
  json::value layout = json::parse(**stored, error);
  // Text that no longer parses is treated like a missing layout, so a bad row cannot keep the tabs
  // from loading.
  if (error) {
    return empty_layout();
  }
  return layout;
}

RpcResult tabs_save_method(Call& call) {
  // Only these two parameters are stored; others in the call are dropped.
  json::object layout{{"tabs", param_json(call.params, "tabs")},
                      {"activeId", param_json(call.params, "activeId")}};
  auto saved =
      tabs_save(call.core->store, tabs_key(*call.core, call.scope), base::to_json_text(layout));
  if (!saved) {
    return std::unexpected(saved.error());
  }
  return json::object{};
}

json::value opt_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value opt_json(const std::optional<int64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

RpcResult history_list_method(Call& call) {
  auto conn_id = param_text_opt(call.params, "connId");
  // Capped at 1000, so a request for 5000 gets 1000 rows, and the cast to int64_t below cannot
  // overflow.
  auto limit = std::min(param_count(call.params, "limit", history_default_limit), history_most);
  auto ws = request_workspace(*call.core, call.scope);
  // Runs before the query so that the rows it writes can appear in this answer.
  write_store_backlog(*call.core);
  // A null ?2 switches the connection filter off and lists the whole workspace, newest first.
  auto rows = call.core->store.query(
      "SELECT id, at, conn_id, db, statement, source, ok, rows, elapsed_ms, error, screen, "
      "approved_on FROM history WHERE ws = ?1 AND (?2 IS NULL OR conn_id = ?2) "
      "ORDER BY at DESC LIMIT ?3",
      [](const sqlite::Statement& row) -> sqlite::Result<json::value> {
        // The reader takes columns in turn, so the reads below must keep the order of the SELECT
        // list.
        sqlite::RowReader read(row);
        json::object entry;
        entry["id"] = read.text();
        entry["at"] = opt_json(read.opt_text());
        entry["connId"] = opt_json(read.opt_text());
        entry["db"] = opt_json(read.opt_text());
        entry["statement"] = opt_json(read.opt_text());
        entry["source"] = opt_json(read.opt_text());
        // A null `ok` is reported as false and a null elapsed time as 0, while a null row count
        // stays null.
        entry["ok"] = read.opt_integer().value_or(0) != 0;
        entry["rows"] = opt_json(read.opt_integer());
        entry["elapsedMs"] = read.opt_integer().value_or(0);
        entry["error"] = opt_json(read.opt_text());
        entry["screen"] = opt_json(read.opt_text());
        entry["approvedOn"] = opt_json(read.opt_text());
        return read.finish(json::value(std::move(entry)));
      },
      ws, conn_id, static_cast<int64_t>(limit));
  if (!rows) {
    return std::unexpected(rows.error());
  }
  return json::array(rows->begin(), rows->end());
}

} // namespace

// Workspace "w1" gives "w1", and with screen "s2" it gives "w1#screen:s2", so each screen keeps
// its own layout. Changing this format would leave saved layouts unfound.
std::string tabs_key(Core& core, const RequestScope& scope) {
  auto ws = request_workspace(core, scope);
  if (scope.screen) {
    return ws + "#screen:" + scope.screen->screen;
  }
  return ws;
}

void add_tab_methods(MethodTable& table) {
  table.add_plain("tabs.load", tabs_load_method);
  table.add_plain("tabs.save", tabs_save_method);
  table.add_plain("history.list", history_list_method);
}

} // namespace lanternix::core
