/*
 * Gathers the text of a statement's results in an Output and writes it out in blocks while later
 * pieces are still arriving. The sinks lead to take for JSON pieces and take_row for rows read as
 * cells; both append to the output's text and then call written. Rows that follow their columns
 * are printed at once, while earlier ones wait for the result piece. That piece ends the result,
 * adds to the totals and clears the state of that result for the next one. Output's finish has to
 * come last, because it applies jq and writes what is left.
 */
#include "cli/statement_output.hpp"

#include "cli/jq.hpp"
#include "cli/summary_line.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <utility>

namespace lanternix::cli {

namespace json = boost::json;

namespace {

// Text gathered before it goes out in one write.
constexpr std::size_t write_bytes = 64u << 10;

const json::array* array_at(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_array() : nullptr;
}

bool truncated(const json::value& result) {
  const auto* object = result.if_object();
  const auto* flag = object ? object->if_contains("truncated") : nullptr;
  return flag && flag->is_bool() && flag->get_bool();
}

// An automatic LIMIT added before the run that the rows reached: more may have matched.
bool filled_its_limit(const json::value& result, std::size_t rows) {
  const auto* object = result.if_object();
  const auto* limited = object ? object->if_contains("limited") : nullptr;
  // With a limit of 100, a result of 100 rows counts as cut and one of 99 does not.
  return limited && limited->is_number() && limited->to_number<double>() <= static_cast<double>(rows);
}

} // namespace

Output::Output(Streams& streams, std::optional<std::string> path, std::optional<std::string> jq)
    : streams_(streams), path_(std::move(path)), jq_(std::move(jq)) {}

Output::~Output() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

void Output::written() {
  if (!jq_ && text_.size() >= write_bytes) {
    flush();
  }
}

bool Output::flush() {
  // The first failure is remembered, so its message appears once and finish still answers false,
  // although written drops the result of a flush.
  if (failed_) {
    return false;
  }
  if (!path_) {
    streams_.out(text_);
    text_.clear();
    return true;
  }
  // The last flush from finish comes here even with empty text, so an answer that prints nothing
  // still makes the file, or empties an existing one.
  if (file_ == nullptr) {
    file_ = std::fopen(path_->c_str(), "wb");
  }
  failed_ = file_ == nullptr || std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size();
  text_.clear();
  if (failed_) {
    streams_.err(fmt::format("lanx: cannot write {}\n", *path_));
  }
  return !failed_;
}

bool Output::finish() {
  if (jq_) {
    // A filter that fails returns before the first flush, so an existing -o file keeps its
    // contents.
    auto filtered = run_jq(*jq_, text_);
    if (!filtered) {
      streams_.err(fmt::format("lanx: {}\n", filtered.error()));
      return false;
    }
    text_ = std::move(*filtered);
  }
  if (!flush()) {
    return false;
  }
  if (file_ != nullptr) {
    // Closing writes what stdio still buffers, so it can fail after every fwrite succeeded. The
    // exchange clears file_ first, which keeps the destructor from closing it again.
    const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
    if (!closed) {
      streams_.err(fmt::format("lanx: cannot write {}\n", *path_));
    }
    return closed;
  }
  return true;
}

StatementPrinter::StatementPrinter(Output& output, Format format, bool write)
    : output_(output), format_(format), write_(write) {}

AnswerSinks StatementPrinter::sinks() {
  AnswerSinks sinks{[this](Piece piece, json::value&& value) { take(piece, std::move(value)); },
                    {}};
  if (format_ != Format::table) {
    sinks.rows = [this](const CellRow& row) { take_row(row); };
  }
  return sinks;
}

void StatementPrinter::take_row(const CellRow& row) {
  ++result_rows_;
  // Without column names the writer cannot be started, so the row is copied and waits for end.
  if (!names_ || names_->empty()) {
    early_cell_rows_.push_back(row);
    return;
  }
  if (!writer_) {
    start(false);
  }
  writer_->add(output_.text(), row);
  output_.written();
}

void StatementPrinter::separate(bool has_text) {
  if (printed_ && has_text && format_ != Format::jsonl) {
    output_.text() += '\n';
  }
  printed_ = true;
}

void StatementPrinter::start(bool docs) {
  separate(true);
  // Documents go without names even when a columns piece came, since that list may be empty for
  // them.
  writer_.emplace(format_, docs ? std::nullopt : names_);
  writer_->open(output_.text());
}

void StatementPrinter::take(Piece piece, json::value&& value) {
  switch (piece) {
  case Piece::columns:
    if (const auto* columns = value.if_array()) {
      names_ = column_names(*columns);
    }
    return;
  case Piece::row:
  case Piece::doc:
    if (piece == Piece::doc && write_) {
      return; // a write's documents are not shown, as nothing but its columns is
    }
    ++result_rows_;
    if (piece == Piece::row && (!names_ || names_->empty())) {
      early_rows_.push_back(std::move(value));
      return;
    }
    if (!writer_) {
      start(piece == Piece::doc);
    }
    writer_->add(output_.text(), value);
    output_.written();
    return;
  case Piece::result:
    end(value);
    return;
  }
}

void StatementPrinter::end(const json::value& result) {
  ++results_;
  rows_ += result_rows_;
  affected_ += count_at(result, "affected");
  elapsed_ms_ += count_at(result, "elapsedMs");
  // Once set, cut_ stays set for the whole run. It needs this result's own row count, so it is
  // worked out before the reset below.
  cut_ = cut_ || truncated(result) || filled_its_limit(result, result_rows_);
  const std::string count = count_line(result_rows_, truncated(result));
  if (results_ == 1) {
    first_count_ = count;
  }
  const auto* columns = array_at(result, "columns");
  // No writer by now means that no row came, or that they all came before their columns. The
  // result's own columns then give the header, and the held rows follow it.
  if (columns && !columns->empty() && !writer_) {
    names_ = column_names(*columns);
    start(false);
    for (const auto& row : early_rows_) {
      writer_->add(output_.text(), row);
    }
    for (const auto& row : early_cell_rows_) {
      writer_->add(output_.text(), row);
    }
  }
  if (writer_) {
    writer_->close(output_.text(), count);
  } else if (!write_) {
    const std::string text = format_result(result, format_);
    separate(!text.empty());
    output_.text() += text;
  }
  output_.written();
  names_.reset();
  writer_.reset();
  early_rows_.clear();
  early_cell_rows_.clear();
  result_rows_ = 0;
}

} // namespace lanternix::cli
