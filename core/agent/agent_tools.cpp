/*
 * Runs the agent's tool calls and implements the two tools that put something on the user's
 * screen. A call enters with a session token, is tied to its tab by the grant check and then goes
 * through the shared tool dispatch, which reaches the two handlers through the table filled at
 * registration. Both handlers follow one pattern: check the arguments, gather what is to be shown,
 * emit a part into the tab's conversation, then answer the model with a short summary. The part
 * and the answer differ on purpose, as the user gets the full data and the model a reduced view.
 * Refusals return before the part is emitted, so a failed call adds no card or widget.
 */
#include "core/agent/agent_tools.hpp"

#include "agent/lang.hpp"
#include "base/json_text.hpp"
#include "core/agent/agent_text.hpp"
#include "core/agent/live.hpp"
#include "core/core.hpp"
#include "core/gate/gate.hpp"
#include "core/mcp/tokens.hpp"
#include "core/mcp/tools/tool_call.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/read_check.hpp"
#include "engines/preview.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>
#include <variant>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// The refusal text in `inline_data` spells this number out, so change both together.
constexpr std::size_t inline_row_limit = 500;
constexpr std::size_t widget_row_limit = 2000;
// A statement may return more rows than a widget carries. With 3200 rows, the widget gets the
// first 2000 and is marked truncated, while the answer to the model still says 3200.
constexpr std::uint64_t widget_run_cap = 5000;
constexpr std::size_t preview_rows = 5;

constexpr std::array<std::string_view, 13> widget_types = {
    "kpi",   "line",   "area",      "bar",     "hbar",  "share", "progress",
    "donut", "funnel", "waterfall", "scatter", "table", "combo"};

RpcError bad_request(std::string message) {
  return rpc_error("bad_request", message);
}

// The value of `key` when it is a string that is not blank, trimmed.
std::optional<std::string> text_arg(const json::object& args, std::string_view key) {
  // A value of the wrong type is treated like an absent one, so callers report it as missing or
  // fall back to their default.
  const auto* value = args.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const auto trimmed = trim_space(value->get_string());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// The bound connection, else the `connection` argument resolved.
Rpc<std::string> chosen_connection(const ToolCall& call) {
  // A bound connection wins without looking at the argument, so the model can't leave it by naming
  // another one.
  if (call.origin.bound_conn) {
    return *call.origin.bound_conn;
  }
  auto ref = text_arg(call.args, "connection");
  if (!ref) {
    return std::unexpected(bad_request("missing `connection` (see list_connections)"));
  }
  return resolve_connection_ref(*call.core, call, *ref);
}

// The `database` argument when it is a non-empty text, else the database the tab last showed.
std::optional<std::string> chosen_database(const ToolCall& call, bool trimmed) {
  // `trimmed` selects how the argument is read: widgets pass true, so a blank name falls through
  // to the tab's database, while proposals pass false and take any non-empty name exactly as
  // given.
  if (trimmed) {
    if (auto db = text_arg(call.args, "database")) {
      return db;
    }
  } else if (auto db = arg_str(call.args, "database"); db && !db->empty()) {
    return db;
  }
  return tab_database(call);
}

// None becomes a JSON null, so the key is still present in the object.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value();
}

bool user_can_write(Core& core, const RequestScope& scope, const std::string& conn_id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, conn_id);
  if (object == nullptr) {
    return false;
  }
  // Both the connection and its environment must grant write, because the lesser of the two
  // accesses counts. A connection that isn't in the workspace has already answered false.
  return lesser(object_access(*workspace, *object), env_access(*workspace, object->env_id)) ==
         Access::write;
}

// ---- widget columns ----

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i > 0 ? ", " : "") + names[i];
  }
  return out;
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes outside ASCII must match exactly, and the result doesn't depend on the process locale.
bool same_folding_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) {
      return false;
    }
  }
  return true;
}

// The exact pass runs over all columns before the folding one, so with columns `ID` and `id` the
// wanted name `id` finds the second and not the first. The answer is the result's own spelling,
// which lets later code compare names with plain equality.
Rpc<std::string> find_result_column(const std::vector<std::string>& columns,
                                    std::string_view wanted) {
  for (const auto& column : columns) {
    if (column == wanted) {
      return column;
    }
  }
  for (const auto& column : columns) {
    if (same_folding_ascii(column, wanted)) {
      return column;
    }
  }
  return std::unexpected(bad_request(
      fmt::format("no column `{}` in the result; columns: {}", wanted, joined(columns))));
}

// A resolved column when the argument is a non-blank text; none when absent.
Rpc<std::optional<std::string>> column_arg(const json::object& args, std::string_view key,
                                           const std::vector<std::string>& columns) {
  auto wanted = text_arg(args, key);
  if (!wanted) {
    return std::optional<std::string>();
  }
  auto found = find_result_column(columns, *wanted);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  return std::optional<std::string>(std::move(*found));
}

// Every string entry of the array argument resolved, in order.
Rpc<std::vector<std::string>> columns_arg(const json::object& args, std::string_view key,
                                          const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  const auto* value = args.if_contains(key);
  if (value == nullptr || !value->is_array()) {
    return out;
  }
  // Entries that aren't strings are skipped, but one unknown name fails the whole argument. A
  // missing argument gives an empty list, which `widget_record` takes as a sign to pick columns
  // itself for some types.
  for (const auto& each : value->get_array()) {
    if (!each.is_string()) {
      continue;
    }
    auto found = find_result_column(columns, each.get_string());
    if (!found) {
      return std::unexpected(std::move(found.error()));
    }
    out.push_back(std::move(*found));
  }
  return out;
}

// Accepts numbers that arrive as text, provided the whole trimmed text parses: "12.50" counts,
// "12.5%" doesn't, because parsing stops before the percent sign.
bool numeric_cell(const json::value& cell) {
  if (cell.is_number()) {
    return true;
  }
  if (!cell.is_string()) {
    return false;
  }
  const std::string_view text = trim_space(cell.get_string());
  if (text.empty()) {
    return false;
  }
  double parsed = 0;
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, parsed);
  return error == std::errc() && at == end;
}

// Picks the default `y` columns from the first row alone. With columns month, sales, note, `x`
// month and a first row of "Jan", "120.5", "ok", the answer is just sales. A column whose first
// cell is null is left out, and without any row nothing is picked.
std::vector<std::string> numeric_columns(const std::vector<std::string>& columns,
                                         const std::optional<std::string>& x,
                                         const json::value* first_row) {
  std::vector<std::string> out;
  if (first_row == nullptr || !first_row->is_array()) {
    return out;
  }
  const auto& cells = first_row->get_array();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if ((x && columns[i] == *x) || i >= cells.size()) {
      continue;
    }
    if (numeric_cell(cells[i])) {
      out.push_back(columns[i]);
    }
  }
  return out;
}

json::array names_json(const std::vector<std::string>& names) {
  json::array out;
  for (const auto& name : names) {
    out.emplace_back(name);
  }
  return out;
}

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> group) {
  return std::find(group.begin(), group.end(), type) != group.end();
}

// Only a JSON true sets the flag; the text "true" or the number 1 counts as false.
bool flag_arg(const json::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// The data a widget draws, from a statement run or inline.
struct WidgetData {
  std::vector<std::string> columns;
  json::array rows;
  bool truncated = false;
  json::value source; // null for inline data
};

// Runs the statement with read access and takes the table to draw from its results. `call` is a
// reference held across the wait, so the caller must keep it alive until this finishes;
// `visualize_tool` does, as it owns its call and awaits the result directly.
asio::awaitable<Rpc<WidgetData>> statement_data(const ToolCall& call, std::string statement) {
  auto conn_id = chosen_connection(call);
  if (!conn_id) {
    co_return std::unexpected(std::move(conn_id.error()));
  }
  const std::optional<std::string> database = chosen_database(call, true);
  auto target =
      resolve_tool_connection(*call.core, call.scope, call.origin, *conn_id, Access::read);
  if (!target) {
    co_return std::unexpected(std::move(target.error()));
  }
  StatementRequest request;
  request.scope = call.scope;
  request.origin = call.origin;
  request.conn_id = *conn_id;
  // Copied and not moved, because the text is needed again for the widget's source.
  request.statement = statement;
  request.db = database;
  request.limit = widget_run_cap;
  auto ran = co_await run_statement(call.core, std::move(request));
  if (!ran) {
    co_return std::unexpected(std::move(ran.error()));
  }
  const json::object* drawn = nullptr;
  if (const auto* results = ran->is_object() ? ran->get_object().if_contains("results") : nullptr;
      results != nullptr && results->is_array()) {
    for (const auto& result : results->get_array()) {
      const auto* columns =
          result.is_object() ? result.get_object().if_contains("columns") : nullptr;
      if (columns != nullptr && columns->is_array() && !columns->get_array().empty()) {
        // Later matches overwrite earlier ones, so the last result that has columns is drawn: for
        // a batch that selects twice, the second select. `drawn` points into `ran`, which must
        // stay unchanged while the data is copied out.
        drawn = &result.get_object();
      }
    }
  }
  if (drawn == nullptr) {
    co_return std::unexpected(bad_request("the statement returned no rows/columns to draw"));
  }
  WidgetData data;
  for (const auto& column : drawn->at("columns").get_array()) {
    const auto* name = column.is_object() ? column.get_object().if_contains("name") : nullptr;
    // A column without a name keeps its place as an empty string, since cells are matched to
    // columns by position.
    data.columns.push_back(name && name->is_string() ? std::string(name->get_string()) : "");
  }
  if (const auto* rows = drawn->if_contains("rows"); rows && rows->is_array()) {
    data.rows = rows->get_array();
  }
  if (const auto* truncated = drawn->if_contains("truncated"); truncated && truncated->is_bool()) {
    data.truncated = truncated->get_bool();
  }
  // Records where the data came from, including the database actually used, which may be the tab's
  // and not one the model named.
  json::object source;
  source["connId"] = *conn_id;
  source["connName"] = target->conn_name;
  source["envName"] = target->env.name;
  source["database"] = optional_text(database);
  source["statement"] = std::move(statement);
  data.source = std::move(source);
  co_return data;
}

Rpc<WidgetData> inline_data(const json::object& args) {
  const auto* data = args.if_contains("data");
  if (data == nullptr || !data->is_object()) {
    return std::unexpected(bad_request("give `statement` (+ `connection`) or `data`"));
  }
  const auto* columns = data->get_object().if_contains("columns");
  if (columns == nullptr || !columns->is_array()) {
    return std::unexpected(bad_request("`data.columns` must be an array of names"));
  }
  WidgetData out;
  for (const auto& column : columns->get_array()) {
    out.columns.push_back(column.is_string() ? std::string(column.get_string()) : "");
  }
  if (const auto* rows = data->get_object().if_contains("rows"); rows && rows->is_array()) {
    // Too many inline rows are refused and not cut, so the model learns that it should use a
    // statement. Missing `rows` is accepted and gives a widget without rows.
    if (rows->get_array().size() > inline_row_limit) {
      return std::unexpected(
          bad_request("`data` takes at most 500 rows — use a statement for more"));
    }
    for (const auto& row : rows->get_array()) {
      if (!row.is_array() || row.get_array().size() != out.columns.size()) {
        return std::unexpected(bad_request("every row in `data.rows` needs one value per column"));
      }
    }
    out.rows = rows->get_array();
  }
  return out;
}

// The widget record from the arguments checked against the columns, in the record's key order.
Rpc<json::object> widget_record(const json::object& args, const std::string& type,
                                const std::string& title, const WidgetData& data) {
  const auto& columns = data.columns;
  auto x = column_arg(args, "x", columns);
  if (!x) {
    return std::unexpected(std::move(x.error()));
  }
  auto series = column_arg(args, "series", columns);
  if (!series) {
    return std::unexpected(std::move(series.error()));
  }
  auto y = columns_arg(args, "y", columns);
  if (!y) {
    return std::unexpected(std::move(y.error()));
  }
  const bool axis = is_one_of(type, {"line", "area", "bar", "hbar", "share", "donut", "funnel",
                                     "waterfall", "scatter", "combo"});
  if (axis) {
    if (!*x) {
      return std::unexpected(
          bad_request(fmt::format("`{}` needs `x`; columns: {}", type, joined(columns))));
    }
    // Only these types fill a missing `y` with the numeric columns. This must come before the
    // count checks below, which then judge the filled list.
    if (y->empty()) {
      *y = numeric_columns(columns, *x, data.rows.empty() ? nullptr : &data.rows.front());
    }
  }
  // These types get no default, so the model has to name the value column.
  if (is_one_of(type, {"kpi", "progress"}) && y->empty()) {
    return std::unexpected(
        bad_request(fmt::format("`{}` needs `y`; columns: {}", type, joined(columns))));
  }
  // A series column splits one measure into several. With `x` month, `series` region and `y`
  // sales, each region can become its own series; a second `y` would be refused here.
  if (*series && y->size() != 1) {
    return std::unexpected(bad_request("`series` takes exactly one `y`"));
  }
  auto lines = columns_arg(args, "lines", columns);
  if (!lines) {
    return std::unexpected(std::move(lines.error()));
  }
  // Line columns join `y` unless they are there already, so `y` becomes the full list of drawn
  // columns: `y` sales with `lines` margin gives sales, margin. The checks that follow count this
  // merged list.
  for (const auto& line : *lines) {
    if (std::find(y->begin(), y->end(), line) == y->end()) {
      y->push_back(line);
    }
  }
  if (type == "combo") {
    if (*series) {
      return std::unexpected(
          bad_request("`combo` takes wide data: one y column per series, no `series`"));
    }
    // Every line column is in `y` by now, so equal sizes mean that no column is left to draw as
    // bars. With `y` sales, margin and `lines` margin, 1 against 2 passes.
    if (lines->empty() || lines->size() == y->size()) {
      return std::unexpected(bad_request("`combo` needs `lines` (the line columns) and at least "
                                         "one other y column for the columns"));
    }
    if (y->size() >= 5) {
      return std::unexpected(bad_request("`combo` draws at most 4 series"));
    }
  }
  auto max_column = column_arg(args, "maxColumn", columns);
  if (!max_column) {
    return std::unexpected(std::move(max_column.error()));
  }
  const auto* max = args.if_contains("max");
  const bool max_is_number = max != nullptr && max->is_number();
  // Progress needs an end value, either one fixed number or a column that supplies it.
  if (type == "progress" && !max_is_number && !*max_column) {
    return std::unexpected(bad_request("`progress` needs `max` or `maxColumn`"));
  }
  auto label = column_arg(args, "label", columns);
  if (!label) {
    return std::unexpected(std::move(label.error()));
  }
  auto dashed = columns_arg(args, "dashed", columns);
  if (!dashed) {
    return std::unexpected(std::move(dashed.error()));
  }
  auto bars = columns_arg(args, "bars", columns);
  if (!bars) {
    return std::unexpected(std::move(bars.error()));
  }
  // Checked after defaults and lines are merged in, so it also refuses data in which no numeric
  // column was found, or more than one.
  if (is_one_of(type, {"donut", "funnel", "waterfall"}) && y->size() != 1) {
    return std::unexpected(bad_request(fmt::format("`{}` takes exactly one `y` column", type)));
  }

  // The JSON object keeps insertion order, so moving an assignment below also moves its key in the
  // record.
  json::object widget;
  widget["type"] = type;
  widget["title"] = title;
  widget["subtitle"] = optional_text(text_arg(args, "subtitle"));
  widget["x"] = optional_text(*x);
  widget["y"] = names_json(*y);
  widget["series"] = optional_text(*series);
  widget["stacked"] = flag_arg(args, "stacked");
  widget["highlight"] = optional_text(text_arg(args, "highlight"));
  widget["lines"] = names_json(*lines);
  // These are passed on unchecked inside, and only as objects; otherwise the key is absent, unlike
  // the optional texts, which become null.
  for (std::string_view key : {"format", "labels", "upIsGood"}) {
    if (const auto* value = args.if_contains(key); value && value->is_object()) {
      widget[key] = *value;
    }
  }
  if (max_is_number) {
    widget["max"] = max->to_number<double>();
  }
  if (const auto* expected = args.if_contains("expected"); expected && expected->is_number()) {
    // Held between 0 and 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0.
    widget["expected"] = std::min(1.0, std::max(0.0, expected->to_number<double>()));
  }
  widget["maxColumn"] = optional_text(*max_column);
  widget["label"] = optional_text(*label);
  widget["dashed"] = names_json(*dashed);
  widget["bars"] = names_json(*bars);
  const auto* style = args.if_contains("style");
  widget["style"] = style && style->is_string() && style->get_string() == "ring" ? "ring" : "bar";
  json::array totals;
  // Entries that aren't strings are turned into JSON text, so the list holds only strings and
  // keeps its positions.
  if (const auto* given = args.if_contains("totals"); given && given->is_array()) {
    for (const auto& each : given->get_array()) {
      totals.emplace_back(each.is_string() ? std::string(each.get_string())
                                           : base::to_json_text(each));
    }
  }
  widget["totals"] = std::move(totals);
  widget["trend"] = flag_arg(args, "trend");
  widget["footer"] = flag_arg(args, "footer");
  return widget;
}

// Classifies the statement and shows it as a card without running it as asked. The access and
// policy checks come before a pooled connection is taken, so a refused proposal doesn't reach the
// engine.
asio::awaitable<ToolResult> propose_query_tool(ToolCall call) {
  if (!call.origin.tab_id) {
    co_return std::unexpected(rpc_error("forbidden", "no tab"));
  }
  auto conn_id = chosen_connection(call);
  if (!conn_id) {
    co_return std::unexpected(std::move(conn_id.error()));
  }
  auto statement = text_arg(call.args, "statement");
  if (!statement) {
    co_return std::unexpected(bad_request("missing statement"));
  }
  const std::string explanation = arg_str(call.args, "explanation").value_or("");
  const std::optional<std::string> database = chosen_database(call, false);
  auto target =
      resolve_tool_connection(*call.core, call.scope, call.origin, *conn_id, Access::read);
  if (!target) {
    co_return std::unexpected(std::move(target.error()));
  }
  if (auto policy = check_ai_policy(call.origin.source, target->env, false); !policy) {
    co_return std::unexpected(std::move(policy.error()));
  }
  auto pooled = co_await get_pooled(call.core, call.scope, *conn_id, database, false);
  if (!pooled) {
    co_return std::unexpected(std::move(pooled.error()));
  }
  // The classifier consumes its text, and the original is still needed for the preview and the
  // card.
  std::string classified_text = *statement;
  auto batch = co_await engines::classify_read_path(pooled->engine, database.value_or(""),
                                                        std::move(classified_text));
  if (!batch) {
    co_return std::unexpected(engine_error_to_rpc(batch.error()));
  }
  const bool write = batch->write;
  std::optional<std::uint64_t> estimate;
  if (write) {
    std::string previewed = *statement;
    std::string in_database = database.value_or("");
    auto preview = co_await engines::preview_write(pooled->engine, std::move(in_database),
                                                   std::move(previewed));
    // A failed preview leaves the estimate empty and doesn't fail the call; the card then carries
    // a null in its place.
    estimate = preview.value_or(std::nullopt);
  }
  json::object part;
  part["type"] = "proposal";
  part["id"] = new_id();
  part["statement"] = *statement;
  part["explanation"] = explanation;
  part["write"] = write;
  part["estimate"] = estimate ? json::value(*estimate) : json::value();
  part["protected"] = target->env.is_protected;
  part["envName"] = target->env.name;
  part["connId"] = *conn_id;
  part["connName"] = target->conn_name;
  part["kind"] = target->kind;
  part["database"] = optional_text(database);
  emit_tool_part(*call.core, call.scope, *call.origin.tab_id, "proposal", part);

  // Missing write access doesn't refuse the proposal. The card is shown all the same, and the
  // model is told so that it can tell the user.
  const std::string note =
      write && !user_can_write(*call.core, call.scope, *conn_id)
          ? agent::pick("（注意：用户在这个环境只有只读权限，不能执行这条写语句）",
                        " (Note: the user has read-only access here and can't run this write.)")
          : std::string();
  // The card carries the estimate in any case, but the model sees it only under the "full" policy.
  // With an estimate of 42 and another policy, the user's card has 42 while the answer has null
  // and a summary with "?".
  const std::optional<std::uint64_t> shown =
      target->env.ai_policy == "full" ? estimate : std::nullopt;
  const std::string count = shown ? std::to_string(*shown) : "?";
  const std::string summary =
      write ? fmt::format(fmt::runtime(agent::pick("写操作 · 预计影响 {} 行", "Write · ~{} rows")),
                          count)
            : agent::pick("已放进提议卡片", "Added as a proposal");
  json::object answer;
  answer["ok"] = true;
  answer["summary"] = summary;
  answer["message"] =
      "The statement is now in a proposal card; the user decides whether to run it." + note;
  answer["estimate"] = shown ? json::value(*shown) : json::value();
  answer["write"] = write;
  co_return answer;
}

asio::awaitable<ToolResult> visualize_tool(ToolCall call) {
  if (!call.origin.tab_id) {
    co_return std::unexpected(rpc_error("forbidden", "no conversation"));
  }
  const auto* type_value = call.args.if_contains("type");
  std::string type =
      type_value && type_value->is_string() ? std::string(type_value->get_string()) : "";
  // The aliases are mapped before the check, so the record, the error texts and the summary use
  // only the listed names.
  if (type == "pie") {
    type = "donut";
  } else if (type == "meter") {
    type = "progress";
  }
  if (std::find(widget_types.begin(), widget_types.end(), type) == widget_types.end()) {
    std::vector<std::string> names(widget_types.begin(), widget_types.end());
    co_return std::unexpected(bad_request(fmt::format("`type` must be one of {}", joined(names))));
  }
  auto title = text_arg(call.args, "title");
  if (!title) {
    co_return std::unexpected(bad_request("missing `title`"));
  }
  Rpc<WidgetData> data;
  // When both are given, the statement wins and `data` is ignored.
  if (auto statement = text_arg(call.args, "statement")) {
    data = co_await statement_data(call, std::move(*statement));
  } else {
    data = inline_data(call.args);
  }
  if (!data) {
    co_return std::unexpected(std::move(data.error()));
  }
  auto widget = widget_record(call.args, type, *title, *data);
  if (!widget) {
    co_return std::unexpected(std::move(widget.error()));
  }
  // Counted before the cut, so the answer reports how many rows came back and not how many the
  // widget holds.
  const std::size_t row_count = data->rows.size();
  if (row_count > widget_row_limit) {
    data->rows.resize(widget_row_limit);
    data->truncated = true;
  }
  // The model gets these few rows to describe the widget by, along with the full row count.
  json::array preview;
  for (std::size_t i = 0; i < std::min(preview_rows, data->rows.size()); ++i) {
    preview.push_back(data->rows[i]);
  }
  json::object part;
  part["type"] = "widget";
  part["id"] = new_id();
  part["widget"] = std::move(*widget);
  // Columns and rows are copied here, as the answer below still reads the column names.
  part["data"] = json::object{
      {"columns", names_json(data->columns)}, {"rows", data->rows}, {"truncated", data->truncated}};
  part["source"] = data->source;
  emit_tool_part(*call.core, call.scope, *call.origin.tab_id, "widget", part);

  json::object answer;
  answer["ok"] = true;
  answer["summary"] =
      fmt::format(fmt::runtime(agent::pick("{} · {} 行", "{} · {} rows")), type, row_count);
  answer["message"] = "The widget is on the user's screen. Don't repeat its numbers as a table; "
                      "say what it shows in a sentence or two.";
  answer["rows"] = row_count;
  answer["columns"] = names_json(data->columns);
  answer["preview"] = std::move(preview);
  answer["truncated"] = data->truncated;
  co_return answer;
}

} // namespace

// The handlers are local to this translation unit, so this table is how the dispatch finds them;
// the keys are the names the model calls.
void add_agent_tools(McpState& mcp) {
  mcp.agent_tools.set({{"propose_query", propose_query_tool}, {"visualize", visualize_tool}});
}

asio::awaitable<RpcResult> agent_tool_call(std::shared_ptr<Core> core, std::string session_token,
                                           std::string name, json::value input) {
  mcp::McpCaller caller;
  caller.key = token_hash(session_token); // agent callers are known by their token's hash
  caller.label = "Agent";
  caller.source = mcp::CallerSource::agent;
  // The origin, with its tab and bound connection, comes from the grant behind the token and never
  // from `input`, so the model's arguments can't point a call at another tab. This check also has
  // to come before `core` is moved away.
  auto origin = agent_grant_check(*core, caller);
  if (!origin) {
    co_return std::unexpected(std::move(origin.error()));
  }
  // The turn keeps the answer among its messages as a JSON value.
  auto answer = co_await call_tool_checked(std::move(core), std::move(*origin), std::move(name),
                                           std::move(input), false);
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  // Relies on the `false` passed above to get a JSON value; `std::get` throws if the answer holds
  // anything else.
  co_return std::get<json::value>(std::move(*answer));
}

} // namespace lanternix::core
