// Where `lanx` writes an answer, and the printing of a statement's results as their pieces
// arrive (cli/answer_stream.hpp): rows go out while later ones are still on the way, so lanx
// holds only what is not yet written, whatever the row count. A --jq filter and a table need
// the whole text first and keep it.
#pragma once

#include "cli/answer_stream.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::cli {

// Standard output, or the -o file (made at the first text); with --jq, what jq makes of the
// whole text.
class Output {
public:
  Output(Streams& streams, std::optional<std::string> path, std::optional<std::string> jq);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // The text to write, which the caller appends to and hands back with `written`.
  std::string& text() { return text_; }
  // Writes out what `text` holds, unless it is still small or must be kept whole.
  void written();
  // Writes the rest; false, with the reason on standard error, when it could not.
  bool finish();

private:
  bool flush();

  Streams& streams_;
  std::optional<std::string> path_;
  std::optional<std::string> jq_;
  std::string text_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

// The results of one statement run, printed one after the other; for a write, only those with
// columns (the summary says what a write did).
class StatementPrinter {
public:
  StatementPrinter(Output& output, Format format, bool write);

  // Take the pieces of an answer read as it arrives: for all but a table, its rows as their
  // cells' text.
  AnswerSinks sinks();

  // Of the answer read: its results (printed or not), their rows, the count line of the
  // first ("N rows", with " (truncated)" when cut), and whether the row limit cut one.
  std::size_t results() const { return results_; }
  std::size_t rows() const { return rows_; }
  const std::string& first_count() const { return first_count_; }
  bool cut() const { return cut_; }
  // Of a write: the rows its results affected and the time its statements took, summed.
  std::uint64_t affected() const { return affected_; }
  std::uint64_t elapsed_ms() const { return elapsed_ms_; }

private:
  void take(Piece piece, boost::json::value&& value);
  void take_row(const CellRow& row);
  void start(bool docs);
  void end(const boost::json::value& result);
  void separate(bool has_text);

  Output& output_;
  Format format_;
  bool write_;
  std::optional<std::vector<std::string>> names_; // of the result being read
  std::optional<RowsWriter> writer_;              // once its first row is written
  boost::json::array early_rows_;                 // rows that came before their columns
  std::vector<CellRow> early_cell_rows_;          // the same, read as cells
  std::size_t result_rows_ = 0;
  bool printed_ = false; // a result was printed, so the next is set apart
  std::size_t results_ = 0;
  std::size_t rows_ = 0;
  std::string first_count_;
  bool cut_ = false;
  std::uint64_t affected_ = 0;
  std::uint64_t elapsed_ms_ = 0;
};

} // namespace lanternix::cli
