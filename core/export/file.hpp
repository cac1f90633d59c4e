// The file forms of an exported result: CSV and pretty-printed JSON, written in one pass through
// an 8 KiB buffer.
//
// CSV: comma separators, "\n" record ends, no byte-order mark; a field is quoted only when it
// holds a comma, a double quote, a carriage return or a line feed, with inner double quotes
// doubled; a record of one empty field is written as "" so that it is no empty line. A text that
// a spreadsheet would read as a formula (it begins with "=", "+", "-" or "@" and is not a plain
// number) gets a leading "'", so opening the file never runs anything.
//
// JSON: one list, two spaces of indent per level, ": " after keys, every element and member on
// its own line, no line feed after the closing bracket.
#pragma once

#include "core/csv.hpp"
#include "engines/result.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lanternix::core {

enum class ExportFormat { csv, json };

// "json" exactly; every other text is CSV.
ExportFormat export_format(std::string_view text);

// ---- pieces of the forms ----

// Appends the value pretty-printed, its nested lines indented from `depth` levels.
void append_pretty_json(std::string& out, const boost::json::value& value, std::size_t depth);

// Tabular results: one object per row keyed by the column names in column order, null for the
// missing cells of a short row; a repeated name keeps its first place and the later value.
boost::json::object row_object(const std::vector<engines::Column>& columns,
                               const engines::Row& row);

// ---- writing a file ----

// A result with no document list, or with columns, is a table; else a document result (MongoDB
// finds and aggregations).
bool is_tabular(const engines::StatementResult& result);

struct ExportWriteError {
  enum class Step { open, write } step;
  std::error_code error;
};

// Creates or truncates the file (mode 0666 before the umask) and writes the result in the
// format; answers the number of rows or documents written.
std::expected<std::uint64_t, ExportWriteError>
write_export_file(const std::filesystem::path& path, const engines::StatementResult& result,
                  ExportFormat format);

} // namespace lanternix::core
