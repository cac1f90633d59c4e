// The plan of an SQL run: its statements, judged before anything reaches the server.
//
// Both SQL runs split the text and classify every statement first; a read-only run refuses its
// first write (or a statement that would undo the read-only session) here, so nothing of the
// text is sent. The plan also says whether the session must be cleaned before its connection
// goes back to the pool.
#pragma once

#include "engines/error.hpp"
#include "engines/sql/dialect.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// What a statement does to the transaction: opens one (BEGIN, START TRANSACTION), ends it
// (COMMIT, END, ROLLBACK or ABORT without TO), or neither.
enum class TxRole { None, Opens, Ends };

// A place in a run's text: line and column from 1, the column counted in code points.
struct TextPoint {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct PlanItem {
  std::string text; // the statement as written
  bool write = false;
  TxRole tx = TxRole::None;
  TextPoint start; // where the statement begins in the run's text
};

// A read-only run does not trust the session's read-only default alone: each statement runs in
// a read-only transaction of its own that is rolled back after it, so that neither its
// transactional effects nor a setting it changed reach the next one. A transaction block the
// text opens itself becomes one such transaction: its BEGIN and its end are not sent, and the
// end rolls back.
struct SqlPlan {
  std::vector<PlanItem> items;
  bool reset = false; // a statement may open a transaction or change autocommit
  // A statement keeps a table open on the session (a MySQL HANDLER), which no reset text
  // closes: the session is closed after the run instead of going back to the pool.
  bool close_session = false;
  bool read_only = false; // the statements run in read-only transactions, see above
};

// The statement that opens the read-only transaction of a read-only run.
std::string_view read_only_begin(bool is_postgres);

// The role under every reading the dialect leaves open (see dialect.hpp); nothing when the
// readings disagree.
std::optional<TxRole> transaction_role(std::string_view statement, SqlDialect dialect);

// Parse "empty statement" without statements; ReadOnly with the classification's reason, "{}
// is a write" or the guard's text on a read-only run, and on one whose statement opens or ends
// a transaction in one reading and not in another. The text is split and judged as the server
// of `dialect` reads it.
EngineResult<SqlPlan> plan_sql_run(std::string_view text, SqlDialect dialect, bool read_only);

// The place `characters` code points after `from` in a text that continues with `text`; past the
// end of `text`, its end.
TextPoint text_point_after(TextPoint from, std::string_view text, std::size_t characters);

// The error of statement `failed_at` (from 1) of `plan`. A Query text gets "statement {}: " in
// front when the plan has two or more statements, and " at line {}, column {}" behind when the
// server named the statement's character (from 1) where it found the fault (kept in the error's
// line and column too); the place is in the run's text, and a character past the statement's end
// stands for that end. The server's hint, when it gave one, follows as ". Hint: {}".
EngineError statement_error(EngineError error, const SqlPlan& plan, std::size_t failed_at,
                            std::optional<std::size_t> character, std::string_view hint = {});

} // namespace lanternix::engines
