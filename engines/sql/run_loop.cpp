/*
 * Supplies the parts around a statement run: its limits, the conversion of driver row sets into
 * statement results, and the errors for runs that cannot keep their outcome. The error functions
 * only word the message; a rollback they report has to be done by the caller.
 */
#include "engines/sql/run_loop.hpp"

namespace lanternix::engines {

// The deadline is a fixed point in time for the whole run. Its extra 500 ms leaves room for the
// server's own time-out error to arrive first: a 30000 ms limit ends 30500 ms from now.
RunLimits run_limits(const RunOptions& options, AutoLimit auto_limit) {
  return {row_cap(options), sql_result_byte_budget,
          SqlClock::now() + std::chrono::milliseconds(run_timeout_ms(options)) +
              std::chrono::milliseconds(500),
          auto_limit, options.first_rows};
}

void append_statement_results(std::vector<StatementResult>& results, std::vector<ResultSet> sets,
                              const PlanItem& item, const std::string& run_text,
                              std::optional<std::uint64_t> limited, std::uint64_t elapsed_ms) {
  // A statement that returned no set still gets one entry, so it does not vanish from the results.
  if (sets.empty()) {
    StatementResult result;
    result.affected = 0;
    result.elapsed_ms = elapsed_ms;
    result.statement = run_text;
    result.write = item.write;
    result.limited = limited;
    results.push_back(std::move(result));
    return;
  }
  for (std::size_t k = 0; k < sets.size(); ++k) {
    auto& set = sets[k];
    StatementResult result;
    // A write that returns rows, such as INSERT ... RETURNING, reports both rows and a count. This
    // test must precede the move of `set.columns` below, which would leave it empty.
    if (set.columns.empty() || item.write) {
      result.affected = set.affected;
    }
    result.columns = std::move(set.columns);
    result.rows = std::move(set.rows);
    result.truncated = set.truncated;
    // The time belongs to the statement, not to each set: three sets after 40 ms show 40, 0 and 0,
    // so adding them up stays correct.
    result.elapsed_ms = k == 0 ? elapsed_ms : 0;
    result.statement = run_text;
    result.write = item.write;
    result.limited = limited;
    results.push_back(std::move(result));
  }
}

// Whole MiB only, rounded down: a budget of 67108864 bytes reads as 64.
SqlDriverError result_too_large_error(std::uint64_t budget) {
  return {SqlErrorKind::Other, "",
          "result too large: more than " + std::to_string(budget / (1024 * 1024)) +
              " MiB of rows; narrow the query (columns, WHERE or LIMIT)"};
}

EngineError unsaved_writes_error() {
  return query_error("the statements left a transaction open without COMMIT; it was rolled back "
                     "and their changes were not saved");
}

} // namespace lanternix::engines

namespace lanternix::engines {

// `cap` is the row limit that was reached, not the number of rows the query would have given.
EngineError capped_writes_error(std::uint64_t cap) {
  return query_error("a result reached the limit of " + std::to_string(cap) +
                     " rows inside a transaction with changes; the rest of the statements did "
                     "not run, the transaction was rolled back and its changes were not saved");
}

} // namespace lanternix::engines
