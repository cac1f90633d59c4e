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
constexpr std::string_view query_template =
    "Run a READ-ONLY statement and return up to `limit` rows (default 50, max 200; truncation is "
    "flagged). Writes are refused here. ";
constexpr std::string_view explain_text =
    "Show the execution plan of a statement (EXPLAIN) without running it.";
constexpr std::string_view audit_query_text =
    "Search the team audit log (statements members ran, from the UI, the in-app Agent or MCP; "
    "incl. rejected ones). Non-admins only ever see their own records.";
constexpr std::string_view execute_template =
    "Run a WRITE statement (insert/update/delete, Redis write commands, MongoDB "
    "insertOne/updateMany/deleteMany…, Elasticsearch writes). The person at this computer is asked "
    "to approve it in Lanternix first (with the estimated affected rows); protected environments "
    "always ask. Returns affected rows, or an error if denied. ";

json::object text_property(std::string_view description) {
  return json::object{{"type", "string"}, {"description", description}};
}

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

json::object text_enum(std::initializer_list<std::string_view> words) {
  json::array values;
  for (auto word : words) {
    values.emplace_back(word);
  }
  return json::object{{"type", "string"}, {"enum", std::move(values)}};
}

// {"type": "object", "properties", "required" when given, "additionalProperties": false}.
using Required = std::optional<std::vector<std::string_view>>;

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
  schema["additionalProperties"] = false;
  return schema;
}

// connection, database, statement: the properties of explain and execute, and query's first
// three.
json::object statement_properties() {
  return json::object{{"connection", connection_property()},
                      {"database", database_property()},
                      {"statement", bare_text()}};
}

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
  Required required =
      for_agent ? std::vector<std::string_view>{} : std::vector<std::string_view>{"connection"};
  return mcp::tool_def("describe", describe_text, object_schema(std::move(properties), required));
}

mcp::ToolDef query_def(bool for_agent) {
  json::object properties = statement_properties();
  properties["limit"] = json::object{{"type", "integer"}, {"minimum", 1}};
  properties["raw"] = json::object{
      {"type", "boolean"},
      {"description", "For scripts (the lanx CLI): full rows and cells, `limit` up to the "
                      "workspace's max-rows setting"}};
  return mcp::tool_def("query", std::string(query_template) + std::string(engine_syntax_note),
                       object_schema(std::move(properties), connection_and_statement(for_agent)));
}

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

} // namespace

std::vector<mcp::ToolDef> tool_catalogue(bool for_agent) {
  std::vector<mcp::ToolDef> tools;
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
  if (!for_agent) {
    tools.push_back(
        mcp::tool_def("execute", std::string(execute_template) + std::string(engine_syntax_note),
                      object_schema(statement_properties(), connection_and_statement(false))));
  }
  return tools;
}

} // namespace lanternix::core
