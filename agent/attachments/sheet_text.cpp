/*
 * Collects a sheet's cells as runs and renders them as CSV into a text that is kept up to a limit
 * and counted beyond it. `SheetCells::add` widens the used range and files the runs inside the
 * kept window by row; `write`, called after the last `add`, walks these entries in row order and
 * fills the gaps with separators. Rows whose texts went over the store budget pass through as
 * lengths, so `PreviewText` still totals them.
 */
#include "agent/attachments/sheet_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace lanternix::agent::attachments {

namespace {

// Counts the bytes that do not continue a character (those not of the form 10xxxxxx), so the two
// bytes of "é" count once.
std::uint64_t utf8_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return n;
}

// The byte length of the first `chars` characters of `text` (all of it when shorter).
std::size_t utf8_prefix(std::string_view text, std::uint64_t chars) {
  // Stops at the first byte of the character past the limit, so a cut never splits one: two
  // characters of "aéb" give 3 bytes.
  std::size_t i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 0) {
        break;
      }
      --chars;
    }
    ++i;
  }
  return i;
}

} // namespace

std::string cell_text(const CellValue& value) {
  struct Visit {
    std::string operator()(EmptyCell) const { return {}; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      if (!std::isfinite(d)) {
        return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
      }
      // Negative zero ends here too; to_chars would write it as "-0".
      if (d == 0) {
        return "0";
      }
      // Shortest round trip in fixed notation: 0.1, 3, 1234567.5, 0.0000001.
      char buffer[400];
      // Even the smallest doubles take fewer than 330 characters in this notation, so the buffer
      // is large enough for any result.
      const auto done = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
      return std::string(buffer, done.ptr);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ErrorCell& e) const { return e.code; }
  };
  return std::visit(Visit{}, value);
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    return std::string(text);
  }
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  quoted += '"';
  return quoted;
}

void PreviewText::append(std::string_view utf8) {
  const std::uint64_t n = utf8_chars(utf8);
  // The totals grow before the early return, so they stay exact once the text is full. With 8 of
  // 10 characters kept, 5 more add 2 to the kept text and bring `chars_` to 13.
  chars_ += n;
  bytes_ += utf8.size();
  if (kept_chars_count_ >= keep_chars_) {
    return;
  }
  const std::uint64_t room = keep_chars_ - kept_chars_count_;
  if (n <= room) {
    kept_.append(utf8);
    kept_chars_count_ += n;
  } else {
    kept_.append(utf8.substr(0, utf8_prefix(utf8, room)));
    kept_chars_count_ = keep_chars_;
  }
}

void PreviewText::append_times(std::string_view piece, std::uint64_t times) {
  while (times > 0 && !full()) {
    append(piece);
    --times;
  }
  // `times` is now what was not copied. At zero, this adds nothing and leaves the text open for
  // more.
  count(utf8_chars(piece) * times, piece.size() * times);
}

void PreviewText::count(std::uint64_t chars, std::uint64_t bytes) {
  chars_ += chars;
  bytes_ += bytes;
  if (chars > 0) {
    kept_chars_count_ = keep_chars_; // text was skipped: nothing after it may be kept
  }
}

void SheetCells::add(std::uint64_t row, std::uint64_t column, const CellValue& value,
                     std::uint64_t columns, std::uint64_t rows) {
  if (std::holds_alternative<EmptyCell>(value) || columns == 0 || rows == 0 ||
      row >= max_sheet_rows || column >= max_sheet_columns) {
    return;
  }
  // Runs are cut at the grid's edge before the ends are computed: 1,000 columns from column 16,380
  // become 4.
  columns = std::min(columns, max_sheet_columns - column);
  rows = std::min(rows, max_sheet_rows - row);
  const std::uint64_t end_row = row + rows - 1;
  const std::uint64_t end_column = column + columns - 1;
  if (!has_value_) {
    has_value_ = true;
    first_row_ = row;
    last_row_ = end_row;
    first_column_ = column;
    last_column_ = end_column;
  } else {
    // An earlier top row moves the window up, so entries past its new end must go. Columns have no
    // such window.
    if (row < first_row_) {
      first_row_ = row;
      trim_window();
    }
    last_row_ = std::max(last_row_, end_row);
    first_column_ = std::min(first_column_, column);
    last_column_ = std::max(last_column_, end_column);
  }
  const std::uint64_t window_end = first_row_ + row_cap_; // exclusive
  if (row >= window_end) {
    return;
  }
  // With a cap of 5,000 and first row 0, a run of 100 rows from row 4,990 keeps 5,000 - 4,990 =
  // 10.
  const std::uint64_t kept_rows = std::min(end_row + 1, window_end) - row;
  const std::string field = csv_field(cell_text(value));
  const std::uint64_t field_chars = utf8_chars(field);
  if (Row* shared = shared_entry(row, kept_rows)) {
    add_run(*shared, column, columns, field, field_chars);
    return;
  }
  for (std::uint64_t r = row; r < row + kept_rows; ++r) {
    add_run(rows_[r], column, columns, field, field_chars);
  }
}

SheetCells::Row* SheetCells::shared_entry(std::uint64_t row, std::uint64_t rows) {
  auto next = rows_.lower_bound(row);
  if (next != rows_.end() && next->first == row && next->second.rows == rows) {
    return &next->second;
  }
  bool overlaps = next != rows_.end() && next->first < row + rows;
  // Entries do not overlap one another, so of those starting earlier only the nearest can reach
  // `row`: 5 rows from row 10 end before 15 and overlap a run at 12.
  if (next != rows_.begin()) {
    const auto before = std::prev(next);
    overlaps = overlaps || before->first + before->second.rows > row;
  }
  if (!overlaps) {
    Row& fresh = rows_[row];
    fresh.rows = rows;
    return &fresh;
  }
  split_rows(row, row + rows);
  return nullptr;
}

void SheetCells::split_rows(std::uint64_t from, std::uint64_t end) {
  auto at = rows_.lower_bound(from);
  if (at != rows_.begin() && std::prev(at)->first + std::prev(at)->second.rows > from) {
    at = std::prev(at);
  }
  while (at != rows_.end() && at->first < end) {
    if (at->second.rows == 1) {
      ++at;
      continue;
    }
    const std::uint64_t first = at->first;
    // The runs are moved out before `erase` destroys the entry. All its rows become single
    // entries, even those outside the requested range.
    Row single = std::move(at->second);
    const std::uint64_t count = single.rows;
    single.rows = 1;
    at = rows_.erase(at);
    for (std::uint64_t r = first; r < first + count; ++r) {
      at = std::next(rows_.emplace_hint(at, r, single));
    }
  }
}

void SheetCells::add_run(Row& target, std::uint64_t column, std::uint64_t columns,
                         const std::string& field, std::uint64_t field_chars) {
  // A shared entry holds its texts once, however many rows it stands for.
  const std::uint64_t cost = field.size() * columns;
  // A row is stored whole or not at all, since `write_row` takes one flag for all its runs.
  const bool store = target.stored && stored_bytes_ + cost <= store_budget_;
  if (!store && target.stored) {
    // From here on the row's texts lie past anything a preview keeps: keep lengths only.
    for (Run& run : target.runs) {
      run.field.clear();
      run.field.shrink_to_fit();
    }
    target.stored = false;
  }
  if (target.stored) {
    stored_bytes_ += cost;
  }
  target.runs.push_back(
      Run{column, columns, target.stored ? field : std::string(), field_chars, field.size()});
}

void SheetCells::trim_window() {
  const std::uint64_t window_end = first_row_ + row_cap_;
  const auto past = rows_.lower_bound(window_end);
  if (past != rows_.begin()) {
    auto& [number, last] = *std::prev(past);
    // An entry may start inside the window and reach past it: with a window end of 5, one of 4
    // rows from row 3 keeps 2.
    last.rows = std::min(last.rows, window_end - number);
  }
  rows_.erase(past, rows_.end());
}

void SheetCells::write_row(const std::vector<Run>& runs, bool stored, std::uint64_t cols,
                           PreviewText& out) const {
  // With first column 2 and 6 columns, a run of two 7s at column 5 needs 3 separators before it
  // and leaves 4 written, so one more follows: ",,,7,7,".
  std::uint64_t separators = 0;          // written so far in this line
  std::uint64_t covered = first_column_; // the next column not yet written
  for (const Run& run : runs) {
    if (run.column < covered) {
      continue; // a second value for a cell already written
    }
    const std::uint64_t before = run.column - first_column_;
    if (!stored || out.full()) {
      out.count(before - separators + run.field_chars * run.columns + (run.columns - 1),
                before - separators + run.field_bytes * run.columns + (run.columns - 1));
    } else {
      out.append_times(",", before - separators);
      out.append(run.field);
      out.append_times("," + run.field, run.columns - 1);
    }
    separators = before + run.columns - 1;
    covered = run.column + run.columns;
  }
  out.append_times(",", cols - 1 - separators);
  out.append("\n");
}

void SheetCells::write(std::string_view sheet_name, PreviewText& out) const {
  const std::uint64_t rows = row_count();
  const std::uint64_t cols = column_count();
  out.append(fmt::format("## Sheet \"{}\" ({} rows × {} columns, as CSV)\n", sheet_name, rows,
                         cols));
  const std::uint64_t written = std::min(rows, row_cap_);
  const std::uint64_t end = first_row_ + written;
  std::uint64_t next = first_row_;
  const std::string empty_line = std::string(cols > 0 ? cols - 1 : 0, ',') + "\n";
  // Rows of the range without values: only their separators.
  const auto empty_rows = [&](std::uint64_t count) { out.append_times(empty_line, count); };
  for (const auto& [number, row] : rows_) {
    if (number >= end) {
      break;
    }
    empty_rows(number - next);
    std::vector<Run> runs = row.runs;
    // Of runs that start at the same column, the stable sort keeps the one reported first in
    // front, and `write_row` skips the others.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.column < b.column; });
    const std::uint64_t repeats = std::min(row.rows, end - number);
    for (std::uint64_t i = 0; i < repeats; ++i) {
      write_row(runs, row.stored, cols, out);
    }
    next = number + repeats;
  }
  // With values only in rows 0 and 9,000 and a cap of 5,000, this writes 4,999 empty lines, and
  // the note below reports 4,001 more rows.
  empty_rows(end - next);
  if (rows > row_cap_) {
    out.append(fmt::format("… {} more rows not included\n", rows - row_cap_));
  }
  out.append("\n");
}

} // namespace lanternix::agent::attachments
