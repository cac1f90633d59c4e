/*
 * Builds the records that statement runs answer with and turns them into the front end's JSON. Two
 * roads lead there: JSON values, with the rows copied or taken out of their table, and JSON text,
 * with the packed rows streamed straight into a writer. Both get a result's members and their
 * order from one helper, result_json_with, which is what keeps the two forms alike. The text road
 * splits that helper's object around its rows, so the head, the rows and the tail must be written
 * in that order. Nothing is kept between calls.
 */
#include "engines/result.hpp"

#include "base/json_text.hpp"
#include "engines/value.hpp"

#include <algorithm>
#include <utility>

namespace lanternix::engines {

namespace {

// Counts and times reach the front end as cells too: a count beyond 2^53 - 1 as its digits.
boost::json::value optional_u64_json(const std::optional<std::uint64_t>& n) {
  return n ? u64_cell(*n) : boost::json::value(nullptr);
}

} // namespace

Column column(std::string_view name, std::string_view type_name) {
  return Column{std::string(name), std::string(type_name)};
}

StatementResult docs_result(std::string_view statement, bool write,
                            std::optional<std::vector<boost::json::value>> docs,
                            std::uint64_t elapsed_ms) {
  // The columns, rows, text, affected and total stay at their defaults, so a reader sees an empty
  // table and nulls.
  StatementResult result;
  result.docs = std::move(docs);
  result.elapsed_ms = elapsed_ms;
  result.statement = std::string(statement);
  result.write = write;
  return result;
}

StatementResult count_result(std::string_view statement, std::uint64_t count,
                             std::uint64_t elapsed_ms) {
  StatementResult result;
  result.columns.push_back(column("count", "long"));
  // The cell goes through u64_cell, which gives a count beyond 2^53 - 1 as digits, while the
  // document below holds the count as a plain number.
  result.rows.push_back(Row{u64_cell(count)});
  result.docs = std::vector<boost::json::value>{boost::json::object{{"count", count}}};
  result.text = std::to_string(count);
  result.total = count;
  result.elapsed_ms = elapsed_ms;
  result.statement = std::string(statement);
  return result;
}

std::uint64_t row_cap(const RunOptions& options) {
  if (options.max_rows == 0) {
    return default_row_cap;
  }
  // The upper bound is applied only to a cap the caller gave: 500 stays 500 and 20,000,000 becomes
  // 10,000,000.
  return std::min(options.max_rows, max_row_cap);
}

std::uint64_t run_timeout_ms(const RunOptions& options) {
  return options.timeout_ms == 0 ? default_run_timeout_ms : options.timeout_ms;
}

StatementBatch finish_batch(std::vector<ClassifiedStatement> statements,
                            const std::vector<std::string>& reasons) {
  StatementBatch batch;
  // Read before the move on the next line, which takes the statements away. An empty batch counts
  // as no write.
  batch.write = std::ranges::any_of(statements, &ClassifiedStatement::write);
  batch.statements = std::move(statements);
  std::string joined;
  // Points at the last reason joined, and doubles as the sign that there was one, so a single
  // empty reason still sets batch.reason while an empty list leaves it absent.
  const std::string* previous = nullptr;
  for (const auto& reason : reasons) {
    // Only neighbours are compared: the reasons a, a, b, a give "a; b; a".
    if (previous && *previous == reason) {
      continue;
    }
    if (previous) {
      joined += "; ";
    }
    joined += reason;
    previous = &reason;
  }
  if (previous) {
    batch.reason = std::move(joined);
  }
  return batch;
}

boost::json::object column_json(const Column& column) {
  return boost::json::object{{"name", column.name}, {"typeName", column.type_name}};
}

namespace {

// Everything of a result but its rows and documents, which the caller copied, moved or will
// write itself.
boost::json::object result_json_with(const StatementResult& result, boost::json::value rows,
                                     boost::json::value docs) {
  // The order of the members below matters: the head and tail writers cut this object at "rows",
  // so a member placed before "rows" would have to be known before the first row is written.
  boost::json::array columns;
  columns.reserve(result.columns.size());
  for (const auto& c : result.columns) {
    columns.push_back(column_json(c));
  }
  boost::json::value text = nullptr;
  if (result.text) {
    text = *result.text;
  }
  return boost::json::object{
      {"columns", std::move(columns)},
      {"rows", std::move(rows)},
      {"docs", std::move(docs)},
      {"text", std::move(text)},
      {"affected", optional_u64_json(result.affected)},
      {"total", optional_u64_json(result.total)},
      {"truncated", result.truncated},
      {"elapsedMs", u64_cell(result.elapsed_ms)},
      {"statement", result.statement},
      {"write", result.write},
      {"limited", optional_u64_json(result.limited)},
  };
}

boost::json::value docs_json(const StatementResult& result) {
  if (!result.docs) {
    return nullptr;
  }
  return boost::json::array(result.docs->begin(), result.docs->end());
}

} // namespace

void write_result_head(base::JsonTextWriter& out, const StatementResult& result) {
  // Both nulls are placeholders. The rows are written by the caller after the bracket, and the
  // documents come later, with the tail.
  out.object_head(result_json_with(result, nullptr, nullptr), "rows");
  out.put('[');
}

void write_result_tail(base::JsonTextWriter& out, const StatementResult& result) {
  out.put(']');
  // The object is built afresh here, so fields such as total, truncated and elapsed_ms may still
  // be filled in while rows are being written; the columns must be final before the head.
  out.object_tail(result_json_with(result, nullptr, nullptr), "rows", [&](std::string_view key) {
    // False leaves the member to the writer, which is how absent documents come out as the
    // placeholder null; true says the value has been written here.
    if (key != "docs" || !result.docs) {
      return false;
    }
    const auto& docs = *result.docs;
    out.array(docs.size(), [&](std::size_t i) { out.value(docs[i]); });
    return true;
  });
}

// One result's object with its rows written from the packed table and its documents from the
// record, neither copied into a JSON value first.
void write_result_json(base::JsonTextWriter& out, const StatementResult& result) {
  write_result_head(out, result);
  result.rows.write_json_rows(out, 0, result.rows.size());
  write_result_tail(out, result);
}

boost::json::object statement_result_json(const StatementResult& result) {
  boost::json::array rows;
  rows.reserve(result.rows.size());
  for (const Row& row : result.rows) {
    rows.push_back(boost::json::array(row.begin(), row.end()));
  }
  return result_json_with(result, std::move(rows), docs_json(result));
}

boost::json::object statement_result_json(StatementResult&& result) {
  // Only the cells are taken over; columns, documents and text are still copied. Emptying the rows
  // inside the argument list is harmless to the other members, as result_json_with never reads
  // result.rows.
  return result_json_with(result, result.rows.take_json(), docs_json(result));
}

boost::json::array statement_results_json(const std::vector<StatementResult>& results) {
  boost::json::array out;
  out.reserve(results.size());
  for (const auto& result : results) {
    out.push_back(statement_result_json(result));
  }
  return out;
}

boost::json::array statement_results_json(std::vector<StatementResult>&& results) {
  boost::json::array out;
  out.reserve(results.size());
  for (auto& result : results) {
    // The element has a name, so without std::move the copying overload would be chosen and the
    // packed rows would stay in memory beside their JSON.
    out.push_back(statement_result_json(std::move(result)));
  }
  return out;
}

std::size_t statement_results_text_bytes(const std::vector<StatementResult>& results) {
  // The rows are most of the text; the other fields grow the text when they need more.
  constexpr std::size_t fields_bytes = 512;
  // Two for the outer brackets, so no results give 2, the length of "[]". One result with 1000
  // bytes of row text and a statement of 40 gives 2 + 1000 + 40 + 512 = 1554. Documents are not
  // reckoned in, so this is a starting size and not a limit.
  std::size_t expected = 2;
  for (const auto& result : results) {
    expected += result.rows.text_bytes() + result.statement.size() + fields_bytes;
  }
  return expected;
}

void write_statement_results_json(base::JsonTextWriter& out,
                                  const std::vector<StatementResult>& results) {
  out.array(results.size(), [&](std::size_t i) { write_result_json(out, results[i]); });
}

std::string statement_results_json_text(const std::vector<StatementResult>& results) {
  base::JsonTextWriter out(statement_results_text_bytes(results));
  write_statement_results_json(out, results);
  // The writer is given up here and must not be used after finish.
  return std::move(out).finish();
}

boost::json::object statement_batch_json(const StatementBatch& batch) {
  boost::json::array statements;
  statements.reserve(batch.statements.size());
  for (const auto& s : batch.statements) {
    statements.push_back(
        boost::json::object{{"text", s.text}, {"kind", s.kind}, {"write", s.write}});
  }
  // Stays null when the batch has no reason, so the key is present either way.
  boost::json::value reason = nullptr;
  if (batch.reason) {
    reason = *batch.reason;
  }
  return boost::json::object{
      {"statements", std::move(statements)}, {"reason", std::move(reason)}, {"write", batch.write}};
}

} // namespace lanternix::engines
