// The forms in which `lanx` prints what a statement answered: an aligned table for a terminal,
// CSV, one JSON array of row objects, or JSON lines. The text of a result is produced whole, or
// row by row as the rows arrive (all but the table, which needs every row for its widths); the
// caller writes it to the terminal, a pipe or a file.
//
// Cells are shown as they came: a text as its characters, null as nothing (CSV, table) or null
// (JSON), anything else as its compact JSON text. Nothing in a cell is ever interpreted, by lanx
// or by the terminal: the table shows every control character of a cell, a column name or a text
// answer as an escape (\n, \r, \t, else \xNN); CSV and JSON keep their own quoting and escapes.
#pragma once

#include "cli/row_cells.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::cli {

enum class Format { table, csv, json, jsonl };

// "table", "csv", "json" or "jsonl"; none for any other text.
std::optional<Format> parse_format(std::string_view text);

// The cell as a CSV field or table cell shows it (before quoting or padding).
std::string cell_text(const boost::json::value& cell);

// Appends one CSV record: fields quoted only when they hold a comma, a quote, CR or LF.
void append_csv_field(std::string& out, std::string_view field);

// The whole text of one statement result in the form: its rows when it has columns, its
// documents when it has those, else its text or its affected count. Table output ends in
// `footer`, by default the count line ("3 rows", "1 row", "200 rows (truncated)").
std::string format_result(const boost::json::value& result, Format format,
                          const std::optional<std::string>& footer = std::nullopt);

// The text of a result's rows (or documents) written as they come: the opening (a CSV header,
// "["), each row, then the end (the table, "]", the footer).
class RowsWriter {
public:
  // Rows of the named columns; without names, documents.
  RowsWriter(Format format, std::optional<std::vector<std::string>> names);
  void open(std::string& out);
  void add(std::string& out, const boost::json::value& row);
  // A row as its cells' text, for CSV and JSON: each cell copied as sent, a string's escapes
  // undone only for CSV.
  void add(std::string& out, const CellRow& row);
  void close(std::string& out, std::string_view footer);

private:
  Format format_;
  std::optional<std::vector<std::string>> names_;
  // For JSON: each member's key as JSON text and the cell it takes, a name given twice taking
  // the last of its cells at the place of the first, as a JSON object of the row does.
  std::vector<std::pair<std::string, std::size_t>> members_;
  std::string unescaped_; // a CSV field's characters, reused
  bool first_ = true;
  std::vector<std::vector<std::string>> table_; // the table's cells, until its widths are known
};

// The names of a result's "columns" (column objects or names).
std::vector<std::string> column_names(const boost::json::array& columns);

// A result of the listed members of each object as columns, for the listings of `lanx ls` and
// `lanx describe`; a member that is not a scalar is shown as its JSON text.
boost::json::value listing(const boost::json::array& items,
                           const std::vector<std::string>& members);

// "N rows" / "1 row", with " (truncated)" when the result was cut: of a result, or of a count.
std::string count_line(const boost::json::value& result);
std::string count_line(std::size_t count, bool truncated);

// Appends the value as JSON text indented by two spaces per level.
void append_indented_json(std::string& out, const boost::json::value& value, int depth = 0);

} // namespace lanternix::cli
