/*
 * Writes one JSON answer in two stages that share `rows_out_` and `started_`. Each `rows_seen`
 * call sends the rows that are new, the first sending call with the opening text before them, and
 * `rest` resumes at the first unsent row, closes that result and adds the other results and the
 * remaining fields. `rest` belongs after the last `rows_seen`.
 */
#include "core/gate/streamed_answer.hpp"

#include "base/json_text.hpp"
#include "core/gate/result_json.hpp"

namespace lanternix::core {

void StreamedAnswerText::rows_seen(const std::vector<engines::Column>& columns,
                                   const engines::RowTable& rows) {
  // An empty table also returns here, which keeps the division below from zero and leaves
  // `started_` false, so `rest` then writes the whole answer.
  if (rows.size() <= rows_out_) {
    return;
  }
  // The table's text estimate shared out over its rows, for the new ones.
  const std::size_t fresh = rows.size() - rows_out_;
  // With 1000 bytes over 10 rows, 4 of them new, this reserves 100 * 4 + 256 = 656.
  base::JsonTextWriter out(rows.text_bytes() / rows.size() * fresh + 256);
  if (!started_) {
    out.object_head(fields_, "results");
    out.put('[');
    engines::StatementResult head;
    head.columns = columns;
    engines::write_result_head(out, head);
    started_ = true;
  }
  rows.write_json_rows(out, rows_out_, rows.size());
  rows_out_ = rows.size();
  put_(std::move(out).finish());
}

std::optional<std::string>
StreamedAnswerText::rest(const boost::json::object& fields,
                         const std::vector<engines::StatementResult>& results) const {
  if (!started_) {
    return answer_text_with_results(fields, results);
  }
  if (results.empty() || results.front().rows.size() < rows_out_) {
    return std::nullopt;
  }
  const auto as_they_stand = [](std::string_view) { return false; };
  base::JsonTextWriter out(engines::statement_results_text_bytes(results) +
                           base::expected_json_length(fields));
  const engines::StatementResult& first = results.front();
  first.rows.write_json_rows(out, rows_out_, first.rows.size());
  engines::write_result_tail(out, first);
  for (std::size_t i = 1; i < results.size(); ++i) {
    out.put(',');
    engines::write_result_json(out, results[i]);
  }
  out.put(']');
  out.object_tail(fields, "results", as_they_stand);
  return std::move(out).finish();
}

} // namespace lanternix::core
