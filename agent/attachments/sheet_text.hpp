// The one cell model of every workbook reader, and the one CSV writer that turns a sheet into
// the text the model reads.
//
// A reader hands each sheet's cells to a `SheetCells` collector, row by row in any order, as
// runs of equal cells (ODS repeats a cell or a row many times; a run keeps that cheap). The
// collector keeps the used range (first to last row and column holding a value) and the cells of
// the first rows up to the row cap; it stores field texts only up to a budget and, past it, only
// how long each row would be. `PreviewText` keeps the first characters of a text and counts the
// rest, so a sheet whose used range spans a billion empty cells costs arithmetic, not memory,
// while the character and byte counts stay exact.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternix::agent::attachments {

// The grid of the formats we read: cells beyond it are ignored.
inline constexpr std::uint64_t max_sheet_rows = 1'048'576;
inline constexpr std::uint64_t max_sheet_columns = 16'384;

struct EmptyCell {};
struct ErrorCell {
  std::string code; // "#DIV/0!", "#N/A", …
};
// Dates and times stored as serial numbers arrive as doubles; ISO date texts as text.
using CellValue = std::variant<EmptyCell, std::int64_t, double, bool, std::string, ErrorCell>;

// The text of a value in the CSV: integers and floats in plain decimal (shortest round trip,
// never an exponent), booleans "true"/"false", errors their code, texts as stored.
std::string cell_text(const CellValue& value);
// The field of a text: quoted, quotation marks doubled, when it holds a comma, a quotation
// mark, a line feed or a carriage return.
std::string csv_field(std::string_view text);

// A text of which the first `keep_chars` characters are kept and the rest only counted.
class PreviewText {
public:
  explicit PreviewText(std::uint64_t keep_chars) : keep_chars_(keep_chars) {}

  void append(std::string_view utf8);
  // `piece` `times` times over.
  void append_times(std::string_view piece, std::uint64_t times);
  // Counts text that is known to lie past the kept part.
  void count(std::uint64_t chars, std::uint64_t bytes);

  const std::string& kept() const { return kept_; }
  std::uint64_t chars() const { return chars_; }
  std::uint64_t bytes() const { return bytes_; }
  bool full() const { return kept_chars_count_ >= keep_chars_; }

private:
  std::uint64_t keep_chars_;
  std::string kept_;
  std::uint64_t kept_chars_count_ = 0;
  std::uint64_t chars_ = 0;
  std::uint64_t bytes_ = 0;
};

// The cells of one sheet as a reader reports them.
class SheetCells {
public:
  // `row_cap` rows from the top of the used range are kept; field texts are stored while they
  // stay within `store_bytes`.
  SheetCells(std::uint64_t row_cap, std::uint64_t store_bytes)
      : row_cap_(row_cap), store_budget_(store_bytes) {}

  // One run of `columns` equal cells from (`row`, `column`), zero-based, repeated over `rows`
  // rows. Empty values only widen nothing.
  void add(std::uint64_t row, std::uint64_t column, const CellValue& value,
           std::uint64_t columns = 1, std::uint64_t rows = 1);

  // False for a row past the kept window: a reader may then report any non-empty value, since
  // only the range grows.
  bool wants(std::uint64_t row) const { return !has_value_ || row < first_row_ + row_cap_; }

  std::uint64_t row_count() const { return has_value_ ? last_row_ - first_row_ + 1 : 0; }
  std::uint64_t column_count() const { return has_value_ ? last_column_ - first_column_ + 1 : 0; }

  // Appends the header line, the kept rows, the "more rows" line and the closing empty line.
  void write(std::string_view sheet_name, PreviewText& out) const;

private:
  struct Run {
    std::uint64_t column;
    std::uint64_t columns;
    std::string field; // empty when not stored
    std::uint64_t field_chars;
    std::uint64_t field_bytes;
  };
  struct Row {
    std::vector<Run> runs;
    bool stored = true;     // false: runs carry only the field lengths
    std::uint64_t rows = 1; // the rows from its number on that share these runs
  };

  void trim_window();
  // The entry that takes runs for `rows` rows from `row`: one shared entry when no other entry
  // overlaps them, else none after every overlapping entry was split into single rows.
  Row* shared_entry(std::uint64_t row, std::uint64_t rows);
  void split_rows(std::uint64_t from, std::uint64_t end);
  void add_run(Row& target, std::uint64_t column, std::uint64_t columns, const std::string& field,
               std::uint64_t field_chars);
  // One line of `cols` fields from runs sorted by column.
  void write_row(const std::vector<Run>& runs, bool stored, std::uint64_t cols,
                 PreviewText& out) const;

  std::uint64_t row_cap_;
  std::uint64_t store_budget_;
  std::uint64_t stored_bytes_ = 0;
  bool has_value_ = false;
  std::uint64_t first_row_ = 0, last_row_ = 0, first_column_ = 0, last_column_ = 0;
  // By first row number, within the kept window. A run repeated over many rows (ODS repeats a
  // row up to a million times) is kept once for them all, so the memory a sheet costs follows
  // the cells the file spells out, not the rows they cover.
  std::map<std::uint64_t, Row> rows_;
};

} // namespace lanternix::agent::attachments
