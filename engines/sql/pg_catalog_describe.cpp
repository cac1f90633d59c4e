// The structure of one PostgreSQL relation (`pg_describe`).

#include "engines/json_read.hpp"
#include "engines/literal.hpp"
#include "engines/sql/builders.hpp"
#include "engines/sql/catalog_read.hpp"
#include "engines/sql/chars.hpp"
#include "engines/sql/pg_catalog.hpp"
#include "engines/sql/postgres_run.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using Rows = std::vector<json::object>;

// The relation find_relation settled on, passed to each later step of pg_describe. Schema and name
// are kept unquoted: queries that compare them need literals, while DDL and the exact count need
// qualified().
struct Relation {
  std::string schema;
  std::string name;
  // Stays 0, PostgreSQL's invalid OID, when the lookup's cell holds no readable number; catalog
  // queries filtered on it then match no relation.
  std::uint64_t oid = 0;
  std::string kind; // the catalog's relkind; empty when the row held none

  bool view() const { return kind == "v" || kind == "m"; }
  // The two parts are quoted separately, so a full stop inside a name stays part of that name and
  // only the one added here separates schema from relation.
  std::string qualified() const {
    return quote_ident(true, schema) + "." + quote_ident(true, name);
  }
  std::string id() const { return std::to_string(oid); }
};

// Column names drawn from the indexes, for the columns' "key".
struct KeyColumns {
  // Filled by index_objects: each column of the primary key, the column of a one-column unique
  // index, and the first column of other indexes.
  std::vector<std::string> primary;
  std::vector<std::string> unique;
  std::vector<std::string> indexed;
};

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The strongest role wins when a column stands in several lists: one that is in the primary key
// and also leads a plain index is "PRI", not "MUL". A column in none of them gets an empty text.
std::string key_of(const KeyColumns& keys, const std::string& name) {
  if (holds(keys.primary, name)) {
    return "PRI";
  }
  if (holds(keys.unique, name)) {
    return "UNI";
  }
  return holds(keys.indexed, name) ? "MUL" : "";
}

// A one-letter catalog code (identity or generated kind); none for any other text.
char code_of(const json::object& row, std::string_view key) {
  // The catalog holds an empty text for a column that is neither identity nor generated; like a
  // null cell it becomes '\0', which matches none of the codes column_parts tests.
  const auto text = cell_text(row, key);
  return text && text->size() == 1 ? text->front() : '\0';
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += lines[i];
  }
  return out;
}

// Queries

std::string lookup_query(const std::string& schema, const std::string& relation) {
  // Compares names exactly, with no case folding, so "Orders" does not find orders. A relation
  // name is unique within its schema, so at most one row comes back. There is no filter on relkind
  // or relispartition, so a partition, which the listing leaves out, can still be described.
  return "SELECT c.oid::int8 AS oid, c.relkind::text AS kind FROM pg_class c JOIN pg_namespace n "
         "ON n.oid = c.relnamespace WHERE n.nspname = " +
         pg_text_literal(schema) + " AND c.relname = " + pg_text_literal(relation);
}

std::string columns_query(const Relation& relation) {
  // Numbers below 1 are system columns, and a dropped column keeps its row in pg_attribute, hence
  // both filters. The left join keeps columns without a default. For a generated column, dflt
  // carries the generation expression instead of a default.
  return "SELECT a.attname AS name, format_type(a.atttypid, a.atttypmod) AS type, NOT "
         "a.attnotnull AS nullable, pg_get_expr(d.adbin, d.adrelid) AS dflt, "
         "col_description(a.attrelid, a.attnum) AS cmt, a.attidentity::text AS ident, "
         "a.attgenerated::text AS gen FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = "
         "a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = " +
         relation.id() + " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
}

std::string indexes_query(const Relation& relation) {
  // The subscripts of indkey start at 0 while pg_get_indexdef counts columns from 1, hence k + 1:
  // an index on (a, b) has k = 0 and 1 and asks for columns 1 and 2. The list travels as JSON text
  // that index_columns parses. "con" tells table_definition that a constraint of this table
  // already owns the index.
  return "SELECT i.relname AS name, ix.indisunique AS uniq, ix.indisprimary AS pk, am.amname AS "
         "am, pg_get_indexdef(ix.indexrelid) AS def, array_to_json(ARRAY(SELECT "
         "pg_get_indexdef(ix.indexrelid, k + 1, true) FROM generate_subscripts(ix.indkey, 1) AS "
         "k ORDER BY k))::text AS cols, EXISTS(SELECT 1 FROM pg_constraint co WHERE co.conindid "
         "= ix.indexrelid AND co.conrelid = ix.indrelid) AS con FROM pg_index ix JOIN pg_class i "
         "ON i.oid = ix.indexrelid JOIN pg_am am ON am.oid = i.relam WHERE ix.indrelid = " +
         relation.id() + " ORDER BY ix.indisprimary DESC, i.relname";
}

std::string view_text_query(const Relation& relation) {
  return "SELECT pg_get_viewdef(" + relation.id() + ", true) AS def";
}

std::string constraints_query(const Relation& relation) {
  // Primary key first, then unique, foreign key and the remaining constraints, by name within each
  // group, so that the DDL text comes out in a stable order.
  return "SELECT conname AS name, pg_get_constraintdef(oid, true) AS def FROM pg_constraint "
         "WHERE conrelid = " +
         relation.id() +
         " ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'f' THEN 2 ELSE 3 END, "
         "conname";
}

std::string comment_query(const Relation& relation) {
  return "SELECT obj_description(" + relation.id() + ", 'pg_class') AS c";
}

std::string routines_query(const Relation& relation) {
  // pg_get_functiondef raises an error for an aggregate, which would fail the whole query, so the
  // CASE calls it only for functions and procedures; aggregates and window functions get a null
  // definition. Dependency type 'e' marks members of an extension, which are left out. Overloads
  // share a name and give one row each, and the limit applies after sorting by name.
  return "SELECT p.proname AS name, CASE p.prokind WHEN 'p' THEN 'PROCEDURE' WHEN 'a' THEN "
         "'AGGREGATE' WHEN 'w' THEN 'WINDOW' ELSE 'FUNCTION' END AS type, CASE WHEN p.prokind IN "
         "('f','p') THEN pg_get_functiondef(p.oid) END AS def, pg_get_function_arguments(p.oid) "
         "AS params FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
         "n.nspname = " +
         pg_text_literal(relation.schema) +
         " AND NOT EXISTS (SELECT 1 FROM pg_depend dep WHERE dep.objid = p.oid AND dep.deptype "
         "= 'e') ORDER BY 1 LIMIT 500";
}

std::string triggers_query(const Relation& relation) {
  // tgtype is a bit mask, and in PostgreSQL & binds tighter than =, so the tests need no
  // parentheses. For example 22 = 2 + 4 + 16 reads as BEFORE and "INSERT OR UPDATE"; with neither
  // 2 nor 64 set the timing is AFTER. concat_ws skips the nulls of events that are not set.
  // Internal triggers, such as those that enforce foreign keys, are left out.
  return "SELECT t.tgname AS name, CASE WHEN t.tgtype & 2 = 2 THEN 'BEFORE' WHEN t.tgtype & 64 = "
         "64 THEN 'INSTEAD OF' ELSE 'AFTER' END AS timing, concat_ws(' OR ', CASE WHEN t.tgtype "
         "& 4 = 4 THEN 'INSERT' END, CASE WHEN t.tgtype & 16 = 16 THEN 'UPDATE' END, CASE WHEN "
         "t.tgtype & 8 = 8 THEN 'DELETE' END, CASE WHEN t.tgtype & 32 = 32 THEN 'TRUNCATE' END) "
         "AS event, pg_get_triggerdef(t.oid, true) AS def FROM pg_trigger t WHERE t.tgrelid = " +
         relation.id() + " AND NOT t.tgisinternal ORDER BY 1";
}

std::string estimate_query(const Relation& relation) {
  return "SELECT reltuples::float8 AS est FROM pg_class WHERE oid = " + relation.id();
}

// Rows to JSON

// The index's columns as the server prints them; empty unless the cell is a JSON array of texts.
std::vector<std::string> index_columns(const json::value& cell) {
  if (!cell.is_string()) {
    return {};
  }
  // With an error code passed in, the parser reports malformed text there instead of throwing.
  boost::system::error_code error;
  const json::value parsed = json::parse(cell.get_string(), error);
  if (error || !parsed.is_array()) {
    return {};
  }
  std::vector<std::string> columns;
  for (const auto& entry : parsed.get_array()) {
    // One entry that is no text discards the whole list, so a caller never sees an index with some
    // of its columns missing.
    if (!entry.is_string()) {
      return {};
    }
    columns.emplace_back(entry.get_string());
  }
  return columns;
}

// Besides building the JSON, this appends to `keys`, so it has to run over the indexes before
// column_parts asks key_of for a column's role.
json::array index_objects(const Rows& rows, KeyColumns& keys) {
  json::array indexes;
  for (const auto& row : rows) {
    const auto columns = index_columns(catalog_cell(row, "cols"));
    const bool unique = truthy(catalog_cell(row, "uniq"));
    const bool primary = truthy(catalog_cell(row, "pk"));
    // Every column of a primary key counts, but other indexes count only through their first
    // column. A unique index on (email) puts email in `unique`; one on (a, b) puts only a in
    // `indexed`, because a alone may repeat. An index whose columns could not be read adds no key
    // but is still listed below.
    if (primary) {
      keys.primary.insert(keys.primary.end(), columns.begin(), columns.end());
    } else if (!columns.empty()) {
      (unique && columns.size() == 1 ? keys.unique : keys.indexed).push_back(columns.front());
    }
    json::object index;
    index["name"] = cell_text_or_null(row, "name");
    index["columns"] = json::array(columns.begin(), columns.end());
    index["unique"] = unique;
    index["primary"] = primary;
    index["type"] = cell_text_or_null(row, "am");
    index["definition"] = cell_text_or_null(row, "def");
    indexes.push_back(std::move(index));
  }
  return indexes;
}

// Both lists get one entry per column in table order. They are used apart: `objects` goes into the
// result, while `lines` is moved into table_definition and left unused for a view.
struct ColumnParts {
  json::array objects;
  std::vector<std::string> lines; // the column definitions of a CREATE TABLE text
};

ColumnParts column_parts(const Rows& rows, const KeyColumns& keys) {
  ColumnParts parts;
  for (const auto& row : rows) {
    const std::string name = cell_text_or_empty(row, "name");
    const std::string type = cell_text_or_empty(row, "type");
    // A row without this cell counts as nullable, so no NOT NULL is written that the catalog did
    // not report.
    const bool nullable = row.contains("nullable") ? truthy(row.at("nullable")) : true;
    const auto dflt = cell_text(row, "dflt");
    const char identity = code_of(row, "ident");
    const bool generated = code_of(row, "gen") == 's';

    std::string extra;
    std::string clause;
    // The order of the tests matters: a generated column also has dflt set, so it must be caught
    // before the plain default, or its expression would be written as DEFAULT. With the expression
    // price * qty the clause is GENERATED ALWAYS AS (price * qty) STORED.
    if (identity == 'd') {
      extra = "identity by default";
      clause = " GENERATED BY DEFAULT AS IDENTITY";
    } else if (identity == 'a') {
      extra = "identity always";
      clause = " GENERATED ALWAYS AS IDENTITY";
    } else if (generated) {
      extra = "generated always as (" + dflt.value_or("") + ") stored";
      clause = " GENERATED ALWAYS AS (" + dflt.value_or("") + ") STORED";
    } else if (dflt) {
      clause = " DEFAULT " + *dflt;
    }
    // No comma here, since joined puts separators only between lines. A bigint column id with
    // identity code 'a' that is not nullable gives the quoted name, then bigint GENERATED ALWAYS
    // AS IDENTITY NOT NULL.
    parts.lines.push_back("    " + quote_ident(true, name) + " " + type + clause +
                          (nullable ? "" : " NOT NULL"));

    json::object column;
    column["name"] = name;
    column["type"] = type;
    column["nullable"] = nullable;
    // For a generated column dflt is its expression, already shown in "extra", so the default is
    // reported as null.
    column["default"] = dflt && !generated ? json::value(*dflt) : json::value(nullptr);
    column["key"] = key_of(keys, name);
    column["comment"] = cell_text_or_empty(row, "cmt");
    column["extra"] = extra;
    parts.objects.push_back(std::move(column));
  }
  return parts;
}

// The named cells of each row as texts (null where missing) under the object's own keys.
json::array
text_objects(const Rows& rows,
             std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  json::array objects;
  for (const auto& row : rows) {
    json::object object;
    for (const auto& [key, cell] : keys) {
      object[key] = cell_text_or_null(row, cell);
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

// Steps

boost::asio::awaitable<EngineResult<Relation>>
find_relation(const PgClient& client, const std::string& db, const std::string& name) {
  const auto candidates = pg_lookup_candidates(name);
  // Candidates are tried in turn and the first that exists wins: for "a.b", relation b in schema a
  // hides a relation named "a.b" in "public".
  for (const auto& candidate : candidates) {
    std::string query = lookup_query(candidate.first, candidate.second);
    auto rows = co_await pg_fetch_objects(client, db, std::move(query));
    // A failed query ends the search at once; only an empty result moves on to the next candidate.
    // Otherwise a lost connection could be reported as a relation that was not found.
    if (!rows) {
      co_return std::unexpected(std::move(rows.error()));
    }
    if (rows->empty()) {
      continue;
    }
    Relation relation;
    // The lookup compares for equality, so the candidate's texts are the catalog's own names and
    // need not be read back.
    relation.schema = candidate.first;
    relation.name = candidate.second;
    relation.oid = json_u64(catalog_cell(rows->front(), "oid")).value_or(0);
    relation.kind = cell_text_or_empty(rows->front(), "kind");
    co_return relation;
  }
  co_return std::unexpected(query_error("relation " + name + " not found"));
}

// The server returns only the view's query, so the CREATE part is put in front here, with the kind
// choosing between a plain and a materialized view. White space at the end of the body is trimmed.
boost::asio::awaitable<EngineResult<std::string>>
view_definition(const PgClient& client, const std::string& db, const Relation& relation) {
  auto rows = co_await pg_fetch_objects(client, db, view_text_query(relation));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  const std::string body = rows->empty() ? "" : cell_text_or_empty(rows->front(), "def");
  co_return "CREATE " + std::string(relation.kind == "m" ? "MATERIALIZED VIEW" : "VIEW") + " " +
      relation.qualified() + " AS\n" + std::string(trim_end_white_space(body));
}

// Writes the DDL in four stages: column lines, constraints, separate index statements, table
// comment. `lines` is taken by value because the constraints are appended to it; `index_rows` are
// the rows pg_describe already fetched, so the indexes are not queried twice.
boost::asio::awaitable<EngineResult<std::string>>
table_definition(const PgClient& client, const std::string& db, const Relation& relation,
                 std::vector<std::string> lines, const Rows& index_rows) {
  auto constraints = co_await pg_fetch_objects(client, db, constraints_query(relation));
  if (!constraints) {
    co_return std::unexpected(std::move(constraints.error()));
  }
  // Constraints join the same list as the columns, so one call to joined sets the commas across
  // both and leaves none after the last line.
  for (const auto& row : *constraints) {
    lines.push_back("    CONSTRAINT " + quote_ident(true, cell_text_or_empty(row, "name")) + " " +
                    cell_text_or_empty(row, "def"));
  }
  std::string ddl = "CREATE TABLE " + relation.qualified() + " (\n" + joined(lines, ",\n") + "\n);";
  // An index that backs a constraint already stands in the table body.
  for (const auto& row : index_rows) {
    const auto definition = cell_text(row, "def");
    if (!truthy(catalog_cell(row, "con")) && definition) {
      ddl += "\n" + *definition + ";";
    }
  }
  auto comment = co_await pg_fetch_objects(client, db, comment_query(relation));
  if (!comment) {
    co_return std::unexpected(std::move(comment.error()));
  }
  if (!comment->empty()) {
    // Without a comment obj_description gives a null cell, and no COMMENT statement is written.
    if (const auto text = cell_text(comment->front(), "c")) {
      ddl +=
          "\nCOMMENT ON TABLE " + relation.qualified() + " IS " + sql_string_literal(*text) + ";";
    }
  }
  co_return ddl;
}

// An optional part: its rows, or none when the query fails.
boost::asio::awaitable<Rows> optional_rows(const PgClient& client, const std::string& db,
                                           std::string query) {
  auto rows = co_await pg_fetch_objects(client, db, std::move(query));
  if (!rows) {
    co_return Rows();
  }
  co_return std::move(*rows);
}

// The planner's estimate, exact when a small table can be counted within the time limit.
boost::asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
table_rows(const PgClient& client, const std::string& db, const Relation& relation) {
  auto estimated = co_await pg_fetch_objects(client, db, estimate_query(relation));
  if (!estimated) {
    co_return std::unexpected(std::move(estimated.error()));
  }
  // A missing row is treated like a table never analysed: -1 leaves `rows` unset below and still
  // leads to the exact count.
  const double estimate =
      estimated->empty() ? -1.0 : pg_estimate(catalog_cell(estimated->front(), "est"));
  std::optional<std::uint64_t> rows;
  if (estimate >= 0) {
    rows = estimate_rows(estimate);
  }
  // A negative estimate passes this test too, so a table of unknown size is counted however large
  // it is; the time limit is what bounds the wait.
  if (estimate < exact_count_below) {
    std::string query = "SELECT count(*) AS n FROM " + relation.qualified();
    auto counted = co_await within_time_limit(exact_count_limit,
                                              pg_fetch_objects(client, db, std::move(query)));
    // The outer result, the query's own result and the row are tested in that order, since each
    // can be read only if the one before it holds. If a test fails, `rows` keeps the estimate or
    // stays unset, and no error is returned.
    if (counted && *counted && !(*counted)->empty()) {
      if (auto n = json_u64(catalog_cell((*counted)->front(), "n"))) {
        rows = n;
      }
    }
  }
  co_return rows;
}

} // namespace

// Runs its queries one after another, since they need the id or names find_relation yields. A
// failure in the lookup, columns, indexes, definition or row estimate ends the whole call with
// that error; routines, triggers and the exact count may fail without one.
boost::asio::awaitable<EngineResult<json::object>> pg_describe(const PgClient& client,
                                                               std::string db, std::string name) {
  auto relation = co_await find_relation(client, db, name);
  if (!relation) {
    co_return std::unexpected(std::move(relation.error()));
  }
  auto column_rows = co_await pg_fetch_objects(client, db, columns_query(*relation));
  if (!column_rows) {
    co_return std::unexpected(std::move(column_rows.error()));
  }
  auto index_rows = co_await pg_fetch_objects(client, db, indexes_query(*relation));
  if (!index_rows) {
    co_return std::unexpected(std::move(index_rows.error()));
  }
  KeyColumns keys;
  // Must come before column_parts: it fills `keys`, and with empty keys each column would be
  // reported without a role.
  json::array indexes = index_objects(*index_rows, keys);
  ColumnParts columns = column_parts(*column_rows, keys);

  EngineResult<std::string> definition;
  if (relation->view()) {
    definition = co_await view_definition(client, db, *relation);
  } else {
    // Only `lines` is moved out here; `columns.objects` stays intact for the result built below.
    definition =
        co_await table_definition(client, db, *relation, std::move(columns.lines), *index_rows);
  }
  if (!definition) {
    co_return std::unexpected(std::move(definition.error()));
  }
  // Routines are those of the relation's whole schema, not only ones that use the relation. If
  // this query or the next fails, its part of the result is an empty array.
  const Rows routine_rows = co_await optional_rows(client, db, routines_query(*relation));
  const Rows trigger_rows = co_await optional_rows(client, db, triggers_query(*relation));

  // Stays unset for a view, which is never counted, because that would run its query; "rows" is
  // then null.
  std::optional<std::uint64_t> rows;
  if (!relation->view()) {
    auto counted = co_await table_rows(client, db, *relation);
    if (!counted) {
      co_return std::unexpected(std::move(counted.error()));
    }
    rows = *counted;
  }

  json::object structure;
  structure["kind"] = relation->view() ? "view" : "table";
  structure["schema"] = relation->schema;
  structure["columns"] = std::move(columns.objects);
  structure["indexes"] = std::move(indexes);
  structure["definition"] = std::move(*definition);
  // In each pair the first text is the key in the result and the second the cell it is read from,
  // so the query's "def" comes out as "definition".
  structure["routines"] = text_objects(
      routine_rows,
      {{"name", "name"}, {"type", "type"}, {"params", "params"}, {"definition", "def"}});
  structure["triggers"] = text_objects(
      trigger_rows,
      {{"name", "name"}, {"timing", "timing"}, {"event", "event"}, {"definition", "def"}});
  structure["rows"] = u64_or_null(rows);
  co_return structure;
}

} // namespace lanternix::engines
