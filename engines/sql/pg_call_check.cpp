// PostgreSQL's half of call_check.hpp: the catalogue before planning, the plan, pg_proc after.
#include "engines/literal.hpp"
#include "engines/sql/call_check.hpp"
#include "engines/sql/call_names.hpp"
#include "engines/sql/call_rules.hpp"
#include "engines/sql/call_verdicts.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/guard.hpp"
#include "engines/sql/sql_error.hpp"
#include "engines/sql/sql_plan.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <set>

namespace lanternix::engines {
namespace {

namespace json = boost::json;

constexpr std::string_view plan_prefix = "EXPLAIN (VERBOSE, FORMAT JSON) ";
// The check is a few catalogue queries and one plan; a catalogue this slow is refused.
constexpr auto check_time = std::chrono::seconds(30);

std::string text_array(const std::set<std::string>& items) {
  std::string list;
  for (const auto& item : items) {
    list += (list.empty() ? "" : ", ") + pg_text_literal(item);
  }
  return "ARRAY[" + list + "]::pg_catalog.text[]";
}

// ---- what the text could name, before planning ----

struct TextNames {
  std::set<std::string> names;     // every part of every name, as the server folds it
  std::set<std::string> operators; // every run of operator characters and each piece of it
  bool unreadable = false;         // an escaped name this program cannot read as the server
};

// Simple CASE, IS DISTINCT FROM, NULLIF and IN compare with "=" without writing it, and the
// server prints some of them without it too: it is always among the operators looked up.
constexpr std::string_view unwritten_operator = "=";

TextNames text_names(std::string_view text) {
  const auto code = sql_code_lexemes(text, true);
  TextNames found;
  found.operators.insert(std::string(unwritten_operator));
  for (std::size_t i = 0; i < code.size();) {
    if (auto name = read_name(text, code, i, true)) {
      found.unreadable = found.unreadable || name->unreadable;
      found.names.insert(name->parts.begin(), name->parts.end());
      i = name->next;
      continue;
    }
    const auto run = pg_operator_run(code, i);
    if (!run) {
      ++i;
      continue;
    }
    // The server may cut a run into several operators; each piece could be one.
    for (std::size_t from = 0; from < run->text.size(); ++from) {
      for (std::size_t length = 1; from + length <= run->text.size(); ++length) {
        found.operators.insert(run->text.substr(from, length));
      }
    }
    i = run->next;
  }
  return found;
}

// A function planning could run: one the planner may fold (marked immutable, or stable where it
// estimates a condition) or inline (SQL). Outside the server's own schemas, functions of an
// extension or in C come from the server's owner and are taken at their word while planning
// (the plan still shows each call that is left, and the allow-list judges it); any other, and
// every built-in outside the allow-list, counts.
constexpr std::string_view plan_hazard_sql =
    "p.prokind = 'f' "
    "AND (p.provolatile IN ('i', 's') OR p.prolang IN (SELECT l.oid FROM pg_catalog.pg_language l "
    "WHERE l.lanname = 'sql')) "
    "AND (n.nspname IN ('pg_catalog', 'information_schema') OR (NOT EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_depend e WHERE e.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND "
    "e.objid = p.oid AND e.deptype = 'e') AND p.prolang NOT IN (SELECT l.oid FROM "
    "pg_catalog.pg_language l WHERE l.lanname IN ('c', 'internal'))))";

constexpr std::string_view shown_name_sql =
    "CASE WHEN n.nspname = 'pg_catalog' THEN p.proname::pg_catalog.text ELSE "
    "n.nspname::pg_catalog.text || '.' || p.proname::pg_catalog.text END";

// The first function outside the allow-list that planning the text could run: reached by a
// name, an operator or a cast into a named type, through the views the names reach (their
// rules), the policies, indexes, constraints and statistics of every relation reached, and the
// default arguments of every function reached; and any function outside the list that a
// domain's check calls where a literal may be read as that domain. With an unreadable name, any
// such function of the database counts.
std::string hazard_query(const TextNames& text) {
  // Parsing a literal of an array or row type reads its elements through their domains' checks,
  // whatever those functions claim to be: they count whether or not planning could run them.
  const std::string condition =
      fmt::format("(({} AND p.oid IN (SELECT fn FROM reached)) OR p.oid IN (SELECT fn FROM "
                  "domain_checks)) AND NOT {}",
                  plan_hazard_sql, pg_allowed_function_sql());
  constexpr std::string_view domain_checks_of_types =
      "domain_checks(fn) AS (SELECT d.refobjid FROM pg_catalog.pg_constraint k JOIN "
      "pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass AND "
      "d.objid = k.oid AND d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass WHERE "
      "k.contypid IN (SELECT oid FROM types)) ";
  if (text.unreadable) {
    return fmt::format("WITH types(oid) AS (SELECT oid FROM pg_catalog.pg_type), reached(fn) AS "
                       "(SELECT oid FROM pg_catalog.pg_proc), {} SELECT {} AS fn FROM "
                       "pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
                       "p.pronamespace WHERE {} ORDER BY 1 LIMIT 1",
                       domain_checks_of_types, shown_name_sql, condition);
  }
  // A reference to a function or an operator, as the function it runs.
  constexpr std::string_view function_of_reference =
      "CASE WHEN d.refclassid = 'pg_catalog.pg_operator'::pg_catalog.regclass THEN (SELECT "
      "o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o WHERE o.oid = d.refobjid) ELSE "
      "d.refobjid END";
  constexpr std::string_view function_or_operator =
      "d.refclassid IN ('pg_catalog.pg_proc'::pg_catalog.regclass, "
      "'pg_catalog.pg_operator'::pg_catalog.regclass)";
  return fmt::format(
      // The relations named, what their views read and the children planning also opens.
      "WITH RECURSIVE rels(oid, depth) AS ("
      "SELECT c.oid, 0 FROM pg_catalog.pg_class c WHERE c.relname = ANY ({0}::pg_catalog.name[]) "
      "UNION SELECT x.child, r.depth + 1 FROM rels r CROSS JOIN LATERAL (SELECT d.refobjid FROM "
      "pg_catalog.pg_rewrite w JOIN pg_catalog.pg_depend d ON d.classid = "
      "'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = w.oid AND d.refclassid = "
      "'pg_catalog.pg_class'::pg_catalog.regclass WHERE w.ev_class = r.oid UNION ALL SELECT "
      "i.inhrelid FROM pg_catalog.pg_inherits i WHERE i.inhparent = r.oid) x(child) WHERE "
      "r.depth < 16), "
      // Each rule, policy, index, constraint and statistics object depends on its relation; a
      // partitioned relation itself depends on what its partition key calls.
      "attached(classid, objid) AS (SELECT 'pg_catalog.pg_class'::pg_catalog.regclass, oid FROM "
      "rels UNION ALL SELECT d.classid, d.objid FROM pg_catalog.pg_depend d WHERE "
      "d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjid IN (SELECT oid "
      "FROM rels) AND d.classid IN ('pg_catalog.pg_rewrite'::pg_catalog.regclass, "
      "'pg_catalog.pg_policy'::pg_catalog.regclass, 'pg_catalog.pg_class'::pg_catalog.regclass, "
      "'pg_catalog.pg_constraint'::pg_catalog.regclass, "
      "'pg_catalog.pg_statistic_ext'::pg_catalog.regclass)), "
      "reached(fn, depth) AS ("
      "SELECT {2}, 0 FROM attached a JOIN pg_catalog.pg_depend d ON d.classid = a.classid AND "
      "d.objid = a.objid AND {3} "
      "UNION SELECT p.oid, 0 FROM pg_catalog.pg_proc p WHERE p.proname = ANY "
      "({0}::pg_catalog.name[]) "
      "UNION SELECT o.oprcode::pg_catalog.oid, 0 FROM pg_catalog.pg_operator o WHERE "
      "o.oprname = ANY ({1}::pg_catalog.name[]) "
      // Casts into a type named, or of a column read, which literals may be folded into.
      "UNION SELECT c.castfunc, 0 FROM pg_catalog.pg_cast c JOIN pg_catalog.pg_type t ON t.oid = "
      "c.casttarget WHERE c.castfunc <> 0 AND (t.typname = ANY ({0}::pg_catalog.name[]) OR t.oid "
      "IN (SELECT a.atttypid FROM pg_catalog.pg_attribute a WHERE a.attrelid IN (SELECT oid FROM "
      "rels))) "
      "UNION SELECT {2}, r.depth + 1 FROM reached r JOIN pg_catalog.pg_depend d ON d.classid = "
      "'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = r.fn AND {3} WHERE r.depth < 16), "
      // The types a literal may be read as: those named, and the array and row types of the
      // columns read and of the arguments of the functions and operators named; with their
      // elements, base types and row columns.
      "types(oid, depth) AS ("
      "SELECT t.oid, 0 FROM pg_catalog.pg_type t WHERE t.typname = ANY ({0}::pg_catalog.name[]) "
      "UNION SELECT t.oid, 0 FROM pg_catalog.pg_type t WHERE (t.typcategory = 'A' OR t.typtype = "
      "'c') AND t.oid IN (SELECT a.atttypid FROM pg_catalog.pg_attribute a WHERE a.attrelid IN "
      "(SELECT oid FROM rels) UNION ALL SELECT a.t FROM pg_catalog.pg_proc p CROSS JOIN LATERAL "
      "pg_catalog.unnest(p.proargtypes::pg_catalog.oid[]) a(t) WHERE p.proname = ANY "
      "({0}::pg_catalog.name[]) UNION ALL SELECT o.oprleft FROM pg_catalog.pg_operator o WHERE "
      "o.oprname = ANY ({1}::pg_catalog.name[]) UNION ALL SELECT o.oprright FROM "
      "pg_catalog.pg_operator o WHERE o.oprname = ANY ({1}::pg_catalog.name[])) "
      "UNION SELECT x.t, y.depth + 1 FROM types y CROSS JOIN LATERAL (SELECT t.typelem FROM "
      "pg_catalog.pg_type t WHERE t.oid = y.oid AND t.typelem <> 0 UNION ALL SELECT "
      "t.typbasetype FROM pg_catalog.pg_type t WHERE t.oid = y.oid AND t.typbasetype <> 0 UNION "
      "ALL SELECT a.atttypid FROM pg_catalog.pg_type t JOIN pg_catalog.pg_attribute a ON "
      "a.attrelid = t.typrelid WHERE t.oid = y.oid AND t.typrelid <> 0 AND a.attnum > 0) x(t) "
      "WHERE y.depth < 16), "
      "{6}"
      "SELECT {4} AS fn FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
      "p.pronamespace WHERE {5} ORDER BY 1 LIMIT 1",
      text_array(text.names), text_array(text.operators), function_of_reference,
      function_or_operator, shown_name_sql, condition, domain_checks_of_types);
}

// ---- what the plan names ----

struct QualifiedName {
  std::string schema; // empty: found through the search path
  std::string name;
  auto operator<=>(const QualifiedName&) const = default;
};

struct PlanNames {
  std::set<QualifiedName> calls;
  std::set<QualifiedName> operators;
  std::set<std::string> types;     // every name part after "::"
  std::set<std::string> relations; // the relations the plan reads
};

QualifiedName qualified(const std::vector<std::string>& parts) {
  if (parts.size() >= 2) {
    return {parts[parts.size() - 2], parts.back()};
  }
  return {"", parts.back()};
}

// One expression as the server printed it: calls are names before a bracket, operators runs of
// operator characters, OPERATOR(schema.op) a qualified one.
void expression_names(std::string_view text, PlanNames& found) {
  const auto code = sql_code_lexemes(text, true);
  for (std::size_t i = 0; i < code.size();) {
    if (is_word(code[i], "OPERATOR") && i + 1 < code.size() && is_symbol(code[i + 1], '(')) {
      if (const auto close = closing_bracket(code, i + 1)) {
        const auto inner = text.substr(code[i + 1].end, code[*close].begin - code[i + 1].end);
        const auto dot = inner.rfind('.');
        std::string schema = dot == std::string_view::npos ? "" : std::string(inner.substr(0, dot));
        if (schema.size() >= 2 && schema.front() == '"') {
          schema = schema.substr(1, schema.size() - 2);
        }
        found.operators.insert(
            {schema, std::string(dot == std::string_view::npos ? inner : inner.substr(dot + 1))});
        i = *close + 1;
        continue;
      }
    }
    if (auto name = read_name(text, code, i, true)) {
      if (i >= 2 && is_symbol(code[i - 1], ':') && is_symbol(code[i - 2], ':')) {
        found.types.insert(name->parts.begin(), name->parts.end());
      }
      if (name->next < code.size() && is_symbol(code[name->next], '(')) {
        found.calls.insert(qualified(name->parts));
      }
      i = name->next;
      continue;
    }
    // The server prints each operator apart from its operands.
    if (const auto run = pg_operator_run(code, i)) {
      found.operators.insert({"", run->text});
      i = run->next;
      continue;
    }
    ++i;
  }
}

void plan_names(const json::value& plan, PlanNames& found) {
  found.operators.insert({"", std::string(unwritten_operator)});
  if (plan.is_string()) {
    expression_names(plan.get_string(), found);
  } else if (plan.is_array()) {
    for (const auto& item : plan.get_array()) {
      plan_names(item, found);
    }
  } else if (plan.is_object()) {
    for (const auto& member : plan.get_object()) {
      if (member.key() == "Relation Name" && member.value().is_string()) {
        found.relations.insert(std::string(member.value().get_string()));
        continue;
      }
      plan_names(member.value(), found);
    }
  }
}

std::string name_pairs(const std::set<QualifiedName>& names) {
  std::string left;
  std::string right;
  for (const auto& name : names) {
    left += (left.empty() ? "" : ", ") + pg_text_literal(name.schema);
    right += (right.empty() ? "" : ", ") + pg_text_literal(name.name);
  }
  return fmt::format("ROWS FROM (pg_catalog.unnest(ARRAY[{}]::pg_catalog.text[]), "
                     "pg_catalog.unnest(ARRAY[{}]::pg_catalog.text[]))",
                     left, right);
}

// A function `f` written in the database rather than installed with the server or an
// extension: not an extension's, not in C.
constexpr std::string_view database_code_sql =
    "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e WHERE e.classid = "
    "'pg_catalog.pg_proc'::pg_catalog.regclass AND e.objid = f.oid AND e.deptype = 'e') AND "
    "f.prolang NOT IN (SELECT l.oid FROM pg_catalog.pg_language l WHERE l.lanname IN ('c', "
    "'internal'))";

// The first function outside the allow-list among those the plan shows: each called name in
// the schema printed or on the search path, each operator, the casts into and the constraints
// of each type it casts to outside pg_catalog. Every overload of a name pg_catalog does not have
// counts; of a built-in's name, those whose argument types are in play: built in, cast to in the
// plan, or of a relation the plan reads or one of its columns. The
// plan prints an operator without its argument types, so an operator or cast of an extension
// or in C (an extension type's comparisons and constructors) would stand for every operator of
// its name: only those written in the database count there.
// The type `oid` (none for 0) is built in or among `typed`.
std::string type_in_play(std::string_view oid) {
  return fmt::format("({0} = 0 OR {0} IN (SELECT oid FROM typed) OR EXISTS (SELECT 1 FROM "
                     "pg_catalog.pg_type y WHERE y.oid = {0} AND y.typnamespace = "
                     "'pg_catalog'::pg_catalog.regnamespace))",
                     oid);
}

std::string plan_calls_query(const PlanNames& plan) {
  return fmt::format(
      "WITH calls(nsp, name) AS (SELECT * FROM {0} AS c(nsp, name)), "
      "ops(nsp, name) AS (SELECT * FROM {1} AS o(nsp, name)), "
      "visible AS (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = ANY "
      "(pg_catalog.current_setting('lanternix.visible_schemas')::pg_catalog.name[])), "
      "named_types AS (SELECT t.oid FROM pg_catalog.pg_type t WHERE t.typname = ANY "
      "({2}::pg_catalog.name[]) AND t.typnamespace <> 'pg_catalog'::pg_catalog.regnamespace), "
      // Types in play beside the built-in ones, with their arrays, elements and base types.
      "named_or_read AS (SELECT oid FROM named_types UNION SELECT a.atttypid FROM "
      "pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid WHERE "
      "c.relname = ANY ({6}::pg_catalog.name[]) UNION SELECT c.reltype FROM pg_catalog.pg_class c "
      "WHERE c.relname = ANY ({6}::pg_catalog.name[])), "
      "typed AS (SELECT oid FROM named_or_read UNION SELECT t.typarray FROM pg_catalog.pg_type t "
      "WHERE t.oid IN (SELECT oid FROM named_or_read) UNION SELECT t.typelem FROM "
      "pg_catalog.pg_type t WHERE t.oid IN (SELECT oid FROM named_or_read) UNION SELECT "
      "t.typbasetype FROM pg_catalog.pg_type t WHERE t.oid IN (SELECT oid FROM named_or_read)), "
      "reached(fn) AS ("
      "SELECT p.oid FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
      "p.pronamespace JOIN calls c ON p.proname = c.name::pg_catalog.name AND ((c.nsp = '' AND "
      "n.oid IN (SELECT oid FROM visible)) OR n.nspname::pg_catalog.text = c.nsp) WHERE NOT "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_proc b WHERE b.proname = p.proname AND "
      "b.pronamespace = 'pg_catalog'::pg_catalog.regnamespace) OR NOT EXISTS (SELECT 1 FROM "
      "pg_catalog.unnest(p.proargtypes::pg_catalog.oid[]) a(t) WHERE NOT {7}) "
      "UNION SELECT o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o JOIN "
      "pg_catalog.pg_namespace n ON n.oid = o.oprnamespace JOIN ops c ON "
      "o.oprname = c.name::pg_catalog.name AND ((c.nsp = '' AND n.oid IN (SELECT oid FROM "
      "visible)) OR n.nspname::pg_catalog.text = c.nsp) JOIN pg_catalog.pg_proc f ON f.oid = "
      "o.oprcode WHERE {8} AND {9} AND {5} "
      // A cast from a type of the database's own may run unprinted, as an implicit one does.
      "UNION SELECT c.castfunc FROM pg_catalog.pg_cast c JOIN pg_catalog.pg_proc f ON f.oid = "
      "c.castfunc WHERE ((c.casttarget IN (SELECT oid FROM named_types) AND {10}) OR c.castsource "
      "IN (SELECT oid FROM named_or_read)) AND {5} "
      // The checks of a domain named, or of one a named row type's columns have.
      "UNION SELECT d.refobjid FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_depend d ON "
      "d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass AND d.objid = k.oid AND "
      "d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass WHERE k.contypid IN (SELECT oid "
      "FROM named_types UNION SELECT a.atttypid FROM pg_catalog.pg_type t JOIN "
      "pg_catalog.pg_attribute a ON a.attrelid = t.typrelid WHERE t.oid IN (SELECT oid FROM "
      "named_types))) "
      "SELECT {3} AS fn FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
      "p.pronamespace WHERE p.oid IN (SELECT fn FROM reached) AND NOT {4} ORDER BY 1 LIMIT 1",
      name_pairs(plan.calls), name_pairs(plan.operators), text_array(plan.types), shown_name_sql,
      pg_allowed_function_sql(), database_code_sql, text_array(plan.relations), type_in_play("a.t"),
      type_in_play("o.oprleft"), type_in_play("o.oprright"), type_in_play("c.castsource"));
}

// ---- the statement that gets planned ----

// What EXPLAIN explains, read by lexemes so that a keyword inside a comment, a string or a quoted
// name is not taken for its start: after the options in brackets, or the bare words ANALYZE,
// ANALYSE and VERBOSE, the rest as written.
std::optional<std::string> explained_query(std::string_view statement,
                                           const std::vector<Lexeme>& code) {
  std::size_t at = 1;
  if (at < code.size() && is_symbol(code[at], '(')) {
    const auto close = closing_bracket(code, at);
    if (!close) {
      return std::nullopt;
    }
    at = *close + 1;
  }
  while (at < code.size() && (is_word(code[at], "ANALYZE") || is_word(code[at], "ANALYSE") ||
                              is_word(code[at], "VERBOSE"))) {
    ++at;
  }
  if (at >= code.size()) {
    return std::nullopt;
  }
  return std::string(statement.substr(code[at].begin));
}

// The statement's text after its first `word` outside brackets, as written.
std::optional<std::string> text_after_top_word(std::string_view statement,
                                               const std::vector<Lexeme>& code,
                                               std::string_view word) {
  long level = 0;
  for (std::size_t i = 1; i + 1 < code.size(); ++i) {
    level += is_symbol(code[i], '(') ? 1 : is_symbol(code[i], ')') ? -1 : 0;
    if (level == 0 && is_word(code[i], word)) {
      return std::string(statement.substr(code[i + 1].begin));
    }
  }
  return std::nullopt;
}

// The query planning the statement plans, from its first word: a query itself; the statement
// an EXPLAIN explains; a cursor's query; a prepared statement; the query of COPY (...) TO. Other
// reads plan nothing.
std::optional<std::string> planned_query(std::string_view statement) {
  const auto code = sql_code_lexemes(statement, true);
  if (code.empty() || code.front().kind != LexKind::Word) {
    return std::nullopt;
  }
  const Lexeme& first = code.front();
  if (is_word(first, "SELECT") || is_word(first, "WITH") || is_word(first, "VALUES") ||
      is_word(first, "TABLE")) {
    return std::string(statement);
  }
  if (is_word(first, "EXPLAIN")) {
    return explained_query(statement, code);
  }
  if (is_word(first, "DECLARE")) {
    return text_after_top_word(statement, code, "FOR");
  }
  // PREPARE parses its statement (and so reads its literals); a later EXECUTE plans it.
  if (is_word(first, "PREPARE")) {
    return text_after_top_word(statement, code, "AS");
  }
  if (is_word(first, "COPY") && code.size() > 2 && is_symbol(code[1], '(')) {
    if (const auto close = closing_bracket(code, 1)) {
      return std::string(statement.substr(code[1].end, code[*close].begin - code[1].end));
    }
  }
  return std::nullopt;
}

bool replays_setting(const ClassifiedStatement& statement) {
  return (statement.kind == "set" || statement.kind == "reset") &&
         !read_only_guard(statement.text, true);
}

// ---- on the session ----

// Every result of one statement through the extended protocol, which refuses a text of
// several; the first cell of the first row, if any.
boost::asio::awaitable<SqlResult<std::optional<std::string>>>
first_cell(PgConn& conn, std::string_view text, SqlTime deadline) {
  if (auto started = co_await conn.start(text, deadline); !started) {
    co_return std::unexpected(std::move(started.error()));
  }
  std::optional<std::string> cell;
  for (;;) {
    auto step = co_await conn.next(deadline);
    if (!step) {
      co_return std::unexpected(std::move(step.error()));
    }
    if (*step == SqlStep::End) {
      co_return cell;
    }
    if (*step == SqlStep::Row && !cell) {
      const Row row = conn.row_cells();
      if (!row.empty() && row.front().is_string()) {
        cell = std::string(row.front().get_string());
      }
    }
  }
}

// The first cell of one of the check's own catalogue queries, inside the statement's
// transaction. The statements before may have set a search path that puts a schema of the
// database before pg_catalog, whose operators would then stand for the ones the query means: it
// runs with pg_catalog alone on the path, in a subtransaction that is rolled back, with the
// schemas the statement would see kept in a setting for it. Its recursive parts look costly to
// the planner, whose JIT would then compile for a hundred milliseconds what runs in a few: off.
boost::asio::awaitable<SqlResult<std::optional<std::string>>>
catalogue_cell(PgConn& conn, const std::string& query, SqlTime deadline) {
  const std::string text =
      "SAVEPOINT lanternix_check; SELECT pg_catalog.set_config('lanternix.visible_schemas', "
      "pg_catalog.current_schemas(true)::pg_catalog.text, true); SET LOCAL search_path = "
      "pg_catalog, pg_temp; SET LOCAL jit = off; " +
      query + "; ROLLBACK TO SAVEPOINT lanternix_check; RELEASE SAVEPOINT lanternix_check";
  auto sets = co_await conn.fetch(text, deadline);
  if (!sets) {
    co_return std::unexpected(std::move(sets.error()));
  }
  for (const auto& set : *sets) {
    if (!set.columns.empty() && set.columns.front().name == "fn") {
      if (!set.rows.empty() && !set.rows.front().empty() && set.rows.front().front().is_string()) {
        co_return std::string(set.rows.front().front().get_string());
      }
      co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

// A fault of the text itself (SQLSTATE class 42: a syntax error, a name or function that does not
// exist, a missing right) stops planning before anything of the statement runs, and the run meets
// it at the same statement, where it stops: the run then answers with the server's own error,
// placed in the person's text, rather than the check with the plan's.
bool text_fault(const SqlDriverError& error) {
  return error.kind == SqlErrorKind::Database && error.code.starts_with("42");
}

// `query` is what planning the statement plans; nothing where the server cannot plan it for a
// fault of the text.
boost::asio::awaitable<SqlResult<std::optional<CallReason>>>
pg_calls_on(PgConn& conn, std::string_view statement, const std::string& query, SqlTime deadline) {
  auto hazard = co_await catalogue_cell(conn, hazard_query(text_names(statement)), deadline);
  if (!hazard) {
    co_return std::unexpected(std::move(hazard.error()));
  }
  if (*hazard) {
    co_return calls_reason(**hazard);
  }
  auto plan_text = co_await first_cell(conn, std::string(plan_prefix) + query, deadline);
  if (!plan_text) {
    if (text_fault(plan_text.error())) {
      co_return std::nullopt;
    }
    co_return std::unexpected(std::move(plan_text.error()));
  }
  PlanNames names;
  boost::system::error_code error;
  const json::value plan = json::parse(plan_text->value_or(""), error);
  if (error) {
    co_return std::unexpected(
        SqlDriverError{SqlErrorKind::Other, "", "the server's plan could not be read"});
  }
  plan_names(plan, names);
  // A plan that reads no relation and shows no call, cast or operator beyond the unwritten
  // equality of built-in values is done.
  if (names.calls.empty() && names.types.empty() && names.relations.empty() &&
      names.operators.size() == 1) {
    co_return CallReason();
  }
  auto called = co_await catalogue_cell(conn, plan_calls_query(names), deadline);
  if (!called) {
    co_return std::unexpected(std::move(called.error()));
  }
  co_return *called ? calls_reason(**called) : CallReason();
}

// One statement to check: its text, what planning it plans, if anything, and its part in the
// text's transactions.
struct PgChecked {
  std::string text;
  std::optional<std::string> planned;
  bool setting = false; // run as it is, so that later statements are judged under it
  TxRole tx = TxRole::None;
};

// Every statement in order on one session, in the transactions a read-only run gives it
// (run_loop.hpp): each statement in a read-only transaction of its own that is rolled back, or in
// the one the text's own BEGIN opens up to its end. Settings run where the run runs them, so a
// later statement is judged under what it will see; each read is checked. The reasons by
// statement, or the first error.
boost::asio::awaitable<SqlResult<std::vector<CallReason>>>
pg_reasons_on(PgConn& conn, const std::vector<PgChecked>& statements, SqlTime deadline) {
  std::vector<CallReason> reasons;
  bool in_block = false;
  for (const auto& statement : statements) {
    if (!conn.in_transaction()) {
      if (auto begun = co_await conn.execute(read_only_begin(true), deadline); !begun) {
        co_return std::unexpected(std::move(begun.error()));
      }
    }
    SqlResult<CallReason> reason = CallReason();
    if (statement.tx != TxRole::None) {
      in_block = statement.tx == TxRole::Opens;
    } else if (statement.setting) {
      auto ran = co_await first_cell(conn, statement.text, deadline);
      if (!ran) {
        reason = std::unexpected(std::move(ran.error()));
      }
    } else if (statement.planned) {
      auto planned = co_await pg_calls_on(conn, statement.text, *statement.planned, deadline);
      if (planned && !*planned) {
        // The run stops at this statement with the server's error: nothing after it runs.
        reasons.resize(statements.size());
        co_return reasons;
      }
      reason = planned ? SqlResult<CallReason>(std::move(**planned))
                       : std::unexpected(std::move(planned.error()));
    }
    if (!reason) {
      co_return std::unexpected(std::move(reason.error()));
    }
    reasons.push_back(std::move(*reason));
    if (!in_block) {
      if (auto ended = co_await conn.execute("ROLLBACK", deadline); !ended) {
        co_return std::unexpected(std::move(ended.error()));
      }
    }
  }
  co_return reasons;
}

// The statements checked on one read-only lease of their own.
boost::asio::awaitable<EngineResult<std::vector<CallReason>>>
pg_batch_calls(const PgClient& client, std::string database,
               const std::vector<PgChecked>& statements) {
  auto lease = co_await pg_lease(client, std::move(database),
                                 std::chrono::milliseconds(check_time).count(), true);
  if (!lease) {
    co_return std::unexpected(std::move(lease.error()));
  }
  PgConn& conn = lease_connection(*lease);
  const SqlTime deadline = SqlClock::now() + check_time;
  auto reasons = co_await pg_reasons_on(conn, statements, deadline);
  if (conn.in_transaction()) {
    co_await conn.execute("ROLLBACK", deadline);
  }
  co_return settled_check(*lease, std::move(reasons));
}

} // namespace

boost::asio::awaitable<EngineResult<StatementBatch>>
pg_check_batch_calls(const PgClient& client, std::string database, StatementBatch batch) {
  if (batch.write || batch.statements.empty()) {
    co_return batch;
  }
  std::vector<PgChecked> checked;
  for (const auto& statement : batch.statements) {
    // PostgreSQL reads every text one way, so the readings always agree on the role.
    checked.push_back({statement.text, planned_query(statement.text), replays_setting(statement),
                       transaction_role(statement.text, postgres_dialect).value_or(TxRole::None)});
  }
  auto reasons = co_await pg_batch_calls(client, std::move(database), checked);
  if (!reasons) {
    co_return std::unexpected(std::move(reasons.error()));
  }
  co_return with_call_reasons(std::move(batch), *reasons);
}

boost::asio::awaitable<EngineResult<CallReason>>
pg_statement_calls(const PgClient& client, std::string database, std::string statement) {
  // Planning a write folds what it calls as planning a read does.
  const auto planned = planned_query(statement);
  const std::vector<PgChecked> checked{
      {statement, planned.value_or(statement), false, TxRole::None}};
  auto reasons = co_await pg_batch_calls(client, std::move(database), checked);
  if (!reasons) {
    co_return std::unexpected(std::move(reasons.error()));
  }
  co_return std::move(reasons->front());
}

} // namespace lanternix::engines
