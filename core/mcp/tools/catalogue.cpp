/*
 * Builds the tool definitions that callers are offered: name, description text and a JSON schema
 * of the arguments. Small helpers make the property schemas, the `*_def` functions combine them
 * into tools, and `build_catalogue` puts those in order for one kind of caller. `tool_catalogue`
 * keeps one finished list for the agent and one for outside callers, while `shell_tool_def` stands
 * apart from both. The schemas are more than documentation: `check_argument_keys` refuses a key
 * that a tool's "properties" lacks, so an argument read by a tool body must also be declared here.
 */
#include "core/mcp/tools/catalogue.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Appended to the texts of query and execute, so both describe the same syntax. The other tools
// that take a statement don't carry it.
constexpr std::string_view engine_syntax_note =
    "Native syntax per engine: SQL for MySQL/PostgreSQL (one or more statements); Redis commands "
    "one per line (redis-cli quoting); MongoDB shell subset "
    "`db.<coll>.find({...}, {...}).sort({...}).limit(n)` / aggregate([...]) / countDocuments / "
    "distinct (relaxed JSON: unquoted keys, ObjectId(\"…\"), ISODate(\"…\")); Elasticsearch Kibana "
    "Dev Tools: `GET /index/_search` + newline + JSON body.";

constexpr std::string_view list_environments_text =
    "List the environments (test / staging / prod …) this caller can access, with access level "
    "(read/write), whether the env is protected, and its AI policy (full = schema + data, schema "
    "= structure only).";
constexpr std::string_view list_connections_text =
    "List database connections (id, name, engine, default database) in an environment, or in all "
    "accessible environments. Never returns passwords.";
constexpr std::string_view describe_text =
    "Look at structure. Without `object`: list tables/views (SQL), collections (MongoDB), "
    "indices/aliases (Elasticsearch) with row counts, or sampled key patterns (Redis). With "
    "`object`: columns, indexes, DDL, routines, triggers (SQL); sampled fields + indexes incl. "
    "vector/search + validator (MongoDB); mapping/settings/aliases (Elasticsearch). Use this "
    "before writing queries.";
// Ends in a space because `engine_syntax_note` is joined directly behind it. The limits quoted are
// for ordinary calls; the `raw` property describes its own.
constexpr std::string_view query_template =
    "Run a READ-ONLY statement and return up to `limit` rows (default 50, max 200; truncation is "
    "flagged). Writes are refused here. ";
constexpr std::string_view explain_text =
    "Show the execution plan of a statement (EXPLAIN) without running it.";
constexpr std::string_view audit_query_text =
    "Search the team audit log (statements members ran, from the UI, the in-app Agent or MCP; "
    "incl. rejected ones). Non-admins only ever see their own records.";
// Also joined with `engine_syntax_note`, hence the space at the end. Only outside callers see this
// text, as the agent's list has no execute.
constexpr std::string_view execute_template =
    "Run a WRITE statement (insert/update/delete, Redis write commands, MongoDB "
    "insertOne/updateMany/deleteMany…, Elasticsearch writes). The person at this computer is asked "
    "to approve it in Lanternix first (with the estimated affected rows); protected environments "
    "always ask. Returns affected rows, or an error if denied. ";

json::object text_property(std::string_view description) {
  return json::object{{"type", "string"}, {"description", description}};
}

// The three forms named here are the ones `resolve_connection_ref` understands, tried with the id
// first. Keep this wording and that function in step.
json::object connection_property() {
  return text_property(
      "Connection id from list_connections, or \"environment/name\", or a unique connection name.");
}

json::object database_property() {
  return text_property("Database / schema (MySQL, PostgreSQL, MongoDB), Redis db number (\"0\"). "
                       "Omit for Elasticsearch or the connection's default.");
}

json::object bare_text() {
  return json::object{{"type", "string"}};
}

// The words keep the order given here. No description is set, so a caller that wants one adds it
// to the returned object, as `visualize_def` does for "style".
json::object text_enum(std::initializer_list<std::string_view> words) {
  json::array values;
  for (auto word : words) {
    values.emplace_back(word);
  }
  return json::object{{"type", "string"}, {"enum", std::move(values)}};
}

// {"type": "object", "properties", "required" when given, "additionalProperties": false}.
using Required = std::optional<std::vector<std::string_view>>;

// Wraps the properties in a closed object. `std::nullopt` leaves "required" out altogether, while
// an empty list writes "required": []; list_environments takes the first way and the agent's
// describe the second.
json::object object_schema(json::object properties, const Required& required) {
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required) {
    json::array names;
    for (auto name : *required) {
      names.emplace_back(name);
    }
    schema["required"] = std::move(names);
  }
  // Tells the client beforehand what `check_argument_keys` enforces at the call: a key that isn't
  // declared is refused, not ignored.
  schema["additionalProperties"] = false;
  return schema;
}

// connection, database, statement: the properties of explain and execute, and query's first
// three.
json::object statement_properties() {
  // Each call builds a new object, so `query_def` can add its own properties without changing
  // those of explain and execute.
  return json::object{{"connection", connection_property()},
                      {"database", database_property()},
                      {"statement", bare_text()}};
}

// The agent may leave out `connection` because `tool_connection_arg` falls back to the connection
// its origin is bound to. Without a bound one the call still fails with bad_request. Outside
// callers are told to name it each time.
Required connection_and_statement(bool for_agent) {
  if (for_agent) {
    return std::vector<std::string_view>{"statement"};
  }
  return std::vector<std::string_view>{"connection", "statement"};
}

mcp::ToolDef describe_def(bool for_agent) {
  json::object properties{{"connection", connection_property()},
                          {"database", database_property()},
                          {"object", text_property("Table / collection / index name (PostgreSQL: "
                                                   "schema.table unless public).")}};
  // For the agent nothing is required: with no `object` the tool lists what there is, and with no
  // `connection` the bound one is used.
  Required required =
      for_agent ? std::vector<std::string_view>{} : std::vector<std::string_view>{"connection"};
  return mcp::tool_def("describe", describe_text, object_schema(std::move(properties), required));
}

mcp::ToolDef query_def(bool for_agent) {
  json::object properties = statement_properties();
  // Only a minimum is declared. A fixed maximum would contradict `raw`, whose limit reaches up to
  // the workspace's own setting.
  properties["limit"] = json::object{{"type", "integer"}, {"minimum", 1}};
  properties["raw"] = json::object{
      {"type", "boolean"},
      {"description", "For scripts (the lanx CLI): full rows and cells, `limit` up to the "
                      "workspace's max-rows setting"}};
  // The two constants are views, which can't be added to each other, so they are turned into
  // strings first.
  return mcp::tool_def("query", std::string(query_template) + std::string(engine_syntax_note),
                       object_schema(std::move(properties), connection_and_statement(for_agent)));
}

// `audit_query_tool` reads these keys by name, and this list must hold each one it reads. Nothing
// is required: a call without arguments asks for the default number of records from every
// environment the caller may see. The maximum of 200 equals `audit_most`, which also cuts larger
// values.
mcp::ToolDef audit_query_def() {
  json::object properties{{"member", text_property("Member email (Admins only)")},
                          {"environment", bare_text()},
                          {"source", text_enum({"ui", "agent", "mcp"})},
                          {"result", text_enum({"ok", "rejected", "error"})},
                          {"from", text_property("ISO time")},
                          {"to", bare_text()},
                          {"text", bare_text()},
                          {"limit", json::object{{"type", "integer"}, {"maximum", 200}}}};
  return mcp::tool_def("audit_query", audit_query_text,
                       object_schema(std::move(properties), std::nullopt));
}

// Refers to the properties and kinds of `visualize_def` by name (`maxColumn`, `totals`, `lines`,
// `hbar` and so on). The schema doesn't say which property belongs to which kind except in
// descriptions, so a renamed property or a new kind has to be changed in both places.
constexpr std::string_view visualize_text =
    "Show numbers as a dashboard widget in the conversation, drawn by Lanternix in its own design "
    "system (light / dark follow the app). Prefer it to markdown tables. Pick the form by the job: "
    "`kpi` 1–6 headline numbers (one row; or a time series → the last row's values, the change vs "
    "the row before, a sparkline); `line` / `area` a trend over time (x = time, up to 4 series); "
    "`bar` compare periods or categories (columns, grouped or `stacked`); `hbar` a ranked list "
    "(biggest first); `share` parts of one whole (up to 4 parts; more fold into Other — use it "
    "instead of a pie / donut); `progress` value(s) against a limit (`max` or `maxColumn`; `style` "
    "bar | ring; `expected` = the share of the period already gone, 0–1, adds a pacing marker); "
    "`donut` a part-to-whole the user asked to see as a donut (≤ 4 slices + Other; otherwise "
    "prefer share); `funnel` 3–6 ordered steps with conversion between them; `waterfall` what "
    "drove a change (`y` = each step's +/- amount; `totals` = x values that are absolute totals, "
    "else a total is added at the end); `scatter` two numeric measures per item (x numeric, "
    "`label` names the points, `trend` adds a fitted line); `table` detailed rows (`footer` adds "
    "totals, `bars` draws in-cell bars for those columns); `combo` columns + line(s) over the same "
    "x (`lines` names the line columns, the rest are columns) — e.g. orders as columns with "
    "revenue as a line: Lanternix keeps one y-axis per unit, so different units become two "
    "aligned panels sharing the x-axis and one tooltip (never a second y-axis). Feed it a "
    "READ-ONLY query (`connection` + `statement`): Lanternix runs it and draws the real numbers — "
    "you get a short summary back. Use `data` only for numbers you combined yourself (e.g. across "
    "databases). Never ask for a second y-axis: for two measures over the same x use `combo`.";
// Goes with the absence of execute from the agent's list: a write the agent wants is put before
// the user as a proposal instead.
constexpr std::string_view propose_query_text =
    "Put a statement into the user's editor as a proposal card (the user reviews and runs it). "
    "This is the ONLY way to suggest writes (INSERT/UPDATE/DELETE, Redis writes, Mongo "
    "insert/update/delete, ES writes): you cannot execute them yourself. Also use it for the final "
    "read query you recommend. One statement (or one short script) per call, with a one-sentence "
    "explanation in the user's language. `connection` is required when the conversation isn't "
    "tied to one connection.";

// Used by `shell_tool_def` alone, so it appears in neither catalogue.
constexpr std::string_view shell_tool_text =
    "Run a command with bash in a sandbox. The current directory is this conversation's own "
    "folder: files the user attached are there, and results you write go in its outputs folder "
    "(the user can open, preview and save them). The helper programs lanx (database access with "
    "the user's permissions), jq and python3 are on PATH. No network access; nothing outside the "
    "folder can be written.";

// An empty description is left out rather than written as an empty string: `typed("boolean")`
// gives just {"type": "boolean"}.
json::object typed(std::string_view type, std::string_view description = {}) {
  json::object property{{"type", type}};
  if (!description.empty()) {
    property["description"] = description;
  }
  return property;
}

// The description belongs to the list as a whole; the items are plain strings without one.
json::object text_list(std::string_view description) {
  json::object property{{"type", "array"}, {"items", bare_text()}};
  property["description"] = description;
  return property;
}

// An object with free keys, for maps keyed by column name such as {"revenue": true} for
// "upIsGood". Here "additionalProperties" gives the type each value must have, whereas
// `object_schema` sets it to false to forbid other keys.
json::object open_map(std::string_view description, std::string_view value_type) {
  return json::object{{"type", "object"},
                      {"description", description},
                      {"additionalProperties", typed(value_type)}};
}

// Only `type` and `title` are required. The numbers come from `statement` or from `data`, but the
// schema doesn't express that choice; the descriptions alone tell the caller to give one instead
// of the other.
mcp::ToolDef visualize_def() {
  // Every kind listed here is explained in `visualize_text`, which is where the caller learns when
  // to pick it.
  json::object kinds = text_enum({"kpi", "line", "area", "bar", "hbar", "share", "progress",
                                  "donut", "funnel", "waterfall", "scatter", "table", "combo"});
  // Rows are arrays whose cells have no declared type, so numbers, texts and nulls all fit. The
  // limit of 500 rows is stated in words only, with no "maxItems" behind it.
  json::object data{
      {"type", "object"},
      {"description", "Instead of a statement: { columns: [..], rows: [[..], ..] } (≤ 500 rows)"},
      {"properties",
       json::object{{"columns", json::object{{"type", "array"}, {"items", bare_text()}}},
                    {"rows", json::object{{"type", "array"}, {"items", typed("array")}}}}}};
  json::object style = text_enum({"bar", "ring"});
  // Added afterwards because `text_enum` writes no description, and before `style` is moved into
  // the properties below.
  style["description"] = "progress: bars (default) or rings";
  json::object properties{
      {"type", std::move(kinds)},
      {"title", text_property("Short, in the user's language")},
      {"subtitle", text_property("Optional: period, unit or source")},
      {"connection", connection_property()},
      {"database", database_property()},
      {"statement", text_property("Read-only query whose result feeds the widget (sorted the way "
                                  "it should be drawn; time ascending)")},
      {"data", std::move(data)},
      {"x", text_property("Column for the category / time axis (line, area, bar, hbar, share)")},
      {"y", json::object{{"type", "array"},
                         {"items", bare_text()},
                         {"description", "Numeric column(s): one per series (≤ 4); for kpi the "
                                         "metrics (≤ 6); for meter the value; for table the "
                                         "columns to show (default all)"}}},
      {"series", text_property("Long-format data: the column whose values become series (top 4 "
                               "kept, the rest summed as Other). Use with exactly one y.")},
      {"stacked", typed("boolean")},
      {"lines", text_list("combo: which of the y columns are drawn as lines (the rest are "
                          "columns)")},
      {"format", open_map("Per column: integer | number | percent (value already in %) | ratio "
                          "(0.25 → 25%) | currency:USD (any ISO code) | bytes | duration_ms",
                          "string")},
      {"labels", open_map("Per column display names in the user's language", "string")},
      {"upIsGood", open_map("kpi: per column, whether an increase is good (default true) — "
                            "colours the change",
                            "boolean")},
      {"max", typed("number", "progress: the limit (same for every y)")},
      {"maxColumn", text_property("progress: a column holding each row's limit")},
      {"expected", typed("number", "progress: share of the period already elapsed (0–1) — draws "
                                   "the pacing marker")},
      {"style", std::move(style)},
      {"dashed", text_list("line / combo: target or plan series drawn dashed (actuals stay "
                           "solid)")},
      {"totals", text_list("waterfall: x values whose y is an absolute total, not a change")},
      {"label", text_property("scatter: the column naming each point")},
      {"trend", typed("boolean", "scatter: add a least-squares trend line")},
      {"footer", typed("boolean", "table: a totals row for the numeric columns")},
      {"bars", text_list("table: numeric columns that get an in-cell bar")},
      {"highlight", text_property("bar / hbar: the one category the answer is about — drawn in "
                                  "colour, the rest gray")}};
  return mcp::tool_def(
      "visualize", visualize_text,
      object_schema(std::move(properties), std::vector<std::string_view>{"type", "title"}));
}

// `connection` is declared but not required, since a conversation tied to one connection needs
// none; the tool's text says when it has to be given.
mcp::ToolDef propose_query_def() {
  json::object properties{{"connection", connection_property()},
                          {"statement", bare_text()},
                          {"explanation", bare_text()},
                          {"database", database_property()}};
  return mcp::tool_def("propose_query", propose_query_text,
                       object_schema(std::move(properties),
                                     std::vector<std::string_view>{"statement", "explanation"}));
}

// The order of the calls is the order in which the tools are listed. Six tools are common to both
// callers; outside callers get execute as a seventh, and the agent gets visualize and
// propose_query for eight in all.
std::vector<mcp::ToolDef> build_catalogue(bool for_agent) {
  std::vector<mcp::ToolDef> tools;
  // With empty "properties" any argument at all is refused, since no key is declared.
  tools.push_back(
      mcp::tool_def("list_environments", list_environments_text, object_schema({}, std::nullopt)));
  tools.push_back(mcp::tool_def(
      "list_connections", list_connections_text,
      object_schema({{"environment", text_property("Environment name or id; omit for all.")}},
                    std::nullopt)));
  tools.push_back(describe_def(for_agent));
  tools.push_back(query_def(for_agent));
  tools.push_back(
      mcp::tool_def("explain", explain_text,
                    object_schema(statement_properties(), connection_and_statement(for_agent))));
  tools.push_back(audit_query_def());
  // Leaving execute out only stops it from being offered. `run_tool` still finds it by name for
  // the agent, and with no definition in the agent's list `call_tool_checked` skips the check of
  // argument keys for it.
  if (!for_agent) {
    tools.push_back(
        mcp::tool_def("execute", std::string(execute_template) + std::string(engine_syntax_note),
                      object_schema(statement_properties(), connection_and_statement(false))));
  } else {
    tools.push_back(visualize_def());
    tools.push_back(propose_query_def());
  }
  return tools;
}

} // namespace

// Both lists are built on the first call, whichever is asked for, and C++ makes that
// initialization happen once even when threads race for it. The references stay valid until the
// program ends, so callers may search the lists without copying. A change made to the builders
// applies to every later lookup, as `offers_tool` and `call_tool_checked` read the same lists.
const std::vector<mcp::ToolDef>& tool_catalogue(bool for_agent) {
  // The texts and schemas never change while the program runs; every call checks against them.
  static const std::vector<mcp::ToolDef> agent = build_catalogue(true);
  static const std::vector<mcp::ToolDef> outside = build_catalogue(false);
  return for_agent ? agent : outside;
}

// Built anew on each call, which `call_tool_checked` makes only when the name is "bash", to check
// the argument keys of a tool that isn't in the lists. Only `command` is required. The default and
// maximum of `timeout` stand in its description and aren't schema limits, so the schema alone
// doesn't hold a value to them.
mcp::ToolDef shell_tool_def() {
  json::object properties{
      {"command", typed("string", "The command (bash syntax; several lines are fine).")},
      {"description",
       typed("string", "What it does, in 5–10 words of the user's language (shown to the user).")},
      {"timeout", typed("integer", "Seconds before it is stopped (default 120, max 600).")}};
  return mcp::tool_def(
      "bash", shell_tool_text,
      object_schema(std::move(properties), std::vector<std::string_view>{"command"}));
}

} // namespace lanternix::core
