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

struct PlanItem {
  std::string text; // the statement as written
  bool write = false;
};

struct SqlPlan {
  std::vector<PlanItem> items;
  bool reset = false; // a statement may open a transaction or change autocommit
};

// Parse "empty statement" without statements; ReadOnly with the classification's reason, "{}
// is a write" or the guard's text on a read-only run.
EngineResult<SqlPlan> plan_sql_run(std::string_view text, bool is_postgres, bool read_only);

// The error of statement `position` (from 1) of a plan of `count`: Query texts get
// "statement {}: " in front when the plan has two or more statements.
EngineError statement_error(EngineError error, std::size_t position, std::size_t count);

} // namespace lanternix::engines
