// The plan of an SQL run: its statements, judged before anything reaches the server.
//
// Both SQL runs split the text and classify every statement first; a read-only run refuses its
// first write (or a statement that would undo the read-only session) here, so nothing of the
// text is sent. The plan also says whether the session must be cleaned before its connection
// goes back to the pool.
#pragma once

#include "engines/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// What a statement does to the transaction: opens one (BEGIN, START TRANSACTION), ends it
// (COMMIT, END, ROLLBACK or ABORT without TO), or neither.
enum class TxRole { None, Opens, Ends };

struct PlanItem {
  std::string text; // the statement as written
  bool write = false;
  TxRole tx = TxRole::None;
};

// A read-only run does not trust the session's read-only default alone: each statement runs in
// a read-only transaction of its own that is rolled back after it, so that neither its
// transactional effects nor a setting it changed reach the next one. A transaction block the
// text opens itself becomes one such transaction: its BEGIN and its end are not sent, and the
// end rolls back.
struct SqlPlan {
  std::vector<PlanItem> items;
  bool reset = false;     // a statement may open a transaction or change autocommit
  bool read_only = false; // the statements run in read-only transactions, see above
};

// The statement that opens the read-only transaction of a read-only run.
std::string_view read_only_begin(bool is_postgres);

TxRole transaction_role(std::string_view statement, bool is_postgres);

// Parse "empty statement" without statements; ReadOnly with the classification's reason, "{}
// is a write" or the guard's text on a read-only run.
EngineResult<SqlPlan> plan_sql_run(std::string_view text, bool is_postgres, bool read_only);

// The error of statement `position` (from 1) of a plan of `count`: Query texts get
// "statement {}: " in front when the plan has two or more statements.
EngineError statement_error(EngineError error, std::size_t position, std::size_t count);

} // namespace lanternix::engines
