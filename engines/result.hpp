// The records engine operations answer with and the options a statement run takes.
//
// A run answers with one `StatementResult` per statement (per result set for SQL); CLASSIFY
// answers with a `StatementBatch`. This module builds the two ready-made results (documents,
// count), finishes a classified batch, applies the run limits and writes the records as the
// front end reads them (camelCase keys, absent options as null), as JSON values or straight as
// JSON text. Cells inside rows are built by engines/value.hpp; rows are kept packed by
// engines/rows.hpp.
#pragma once

#include "engines/rows.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// Result records
struct Column {
  std::string name;      // the column name as shown
  std::string type_name; // the engine's type word: "long", "keyword", an SQL type name, ...

  bool operator==(const Column&) const = default;
};

struct StatementResult {
  std::vector<Column> columns;                         // empty when no table was produced
  RowTable rows;                                       // one cell per column
  std::optional<std::vector<boost::json::value>> docs; // absent when none were produced
  std::optional<std::string> text;                     // a textual rendering of the result
  std::optional<std::uint64_t> affected;               // rows, documents or keys written
  std::optional<std::uint64_t> total;                  // matching items beyond the rows
  bool truncated = false;               // cut at the row cap or shortened to a size budget
  std::uint64_t elapsed_ms = 0;         // from sending the statement to the server's answer
  std::string statement;                // the statement this result belongs to
  bool write = false;                   // the statement was classified as a write
  std::optional<std::uint64_t> limited; // rows of an automatic LIMIT added before the run
};

Column column(std::string_view name, std::string_view type_name);

// No table; `docs` as passed (absent stays absent).
StatementResult docs_result(std::string_view statement, bool write,
                            std::optional<std::vector<boost::json::value>> docs,
                            std::uint64_t elapsed_ms);

// One "count" column of type "long" with the count as its one cell, the document
// {"count": n}, the count's digits as text and the count as total.
StatementResult count_result(std::string_view statement, std::uint64_t count,
                             std::uint64_t elapsed_ms);

// Run options

// Told of the rows of a run's first result set while they are read, a few at a time: the set's
// columns and every row read so far. Called on the run's own coroutine, for a caller that sends
// rows on before the run has ended.
using RowsSeen = std::function<void(const std::vector<Column>&, const RowTable&)>;

struct RunOptions {
  std::uint64_t max_rows = 0;   // row cap of one result; see `row_cap`
  std::uint64_t timeout_ms = 0; // time the whole run may take; see `run_timeout_ms`
  bool read_only = false;       // refuse every write before anything runs
  RowsSeen first_rows;          // none: the rows are only in the answer
};

struct AutoLimit {
  bool on = false;
  std::uint64_t rows = 0;
};

inline constexpr std::uint64_t default_row_cap = 10000;
inline constexpr std::uint64_t max_row_cap = 10'000'000;
inline constexpr std::uint64_t default_run_timeout_ms = 30000;

// `max_rows`, with 0 read as 10000 and anything above 10,000,000 as 10,000,000.
std::uint64_t row_cap(const RunOptions& options);
// `timeout_ms`, with 0 read as 30000.
std::uint64_t run_timeout_ms(const RunOptions& options);

// Classified batches
struct ClassifiedStatement {
  std::string text; // the statement as written in the editor text
  std::string kind; // a short word for the operation
  bool write = false;

  bool operator==(const ClassifiedStatement&) const = default;
};

struct StatementBatch {
  std::vector<ClassifiedStatement> statements;
  std::optional<std::string> reason; // the statements' reasons joined with "; "
  bool write = false;                // at least one statement writes
};

// The last step of every classifier: neighbouring equal reasons are merged, the rest joined.
StatementBatch finish_batch(std::vector<ClassifiedStatement> statements,
                            const std::vector<std::string>& reasons);

// Front-end JSON forms
boost::json::object column_json(const Column& column);
boost::json::object statement_result_json(const StatementResult& result);
boost::json::array statement_results_json(const std::vector<StatementResult>& results);
// The same, taking the cells over instead of copying them; the rows are left empty.
boost::json::object statement_result_json(StatementResult&& result);
boost::json::array statement_results_json(std::vector<StatementResult>&& results);
// The text of `statement_results_json`, byte for byte, written from the packed rows without
// building them as JSON values: whole, or into a larger text, which can make room for about
// `statement_results_text_bytes` first.
std::string statement_results_json_text(const std::vector<StatementResult>& results);
void write_statement_results_json(base::JsonTextWriter& out,
                                  const std::vector<StatementResult>& results);
std::size_t statement_results_text_bytes(const std::vector<StatementResult>& results);
// One result's object of that text; and the same in parts around its rows, for rows written as
// they are read: from its brace to the rows' '[' (only its columns come before them), then from
// the rows' ']' to its closing brace.
void write_result_json(base::JsonTextWriter& out, const StatementResult& result);
void write_result_head(base::JsonTextWriter& out, const StatementResult& result);
void write_result_tail(base::JsonTextWriter& out, const StatementResult& result);
boost::json::object statement_batch_json(const StatementBatch& batch);

} // namespace lanternix::engines
