/*
 * Turns tool results into what lanx prints: a table, CSV, one JSON array or JSON lines.
 * format_result picks the shape of a whole result and sends rows and documents through a
 * RowsWriter, whose calls go open, then add for each row, then close. CSV and JSON grow the output
 * with each row, while table rows wait in the writer until close, when all widths are known.
 * Control characters are escaped for the table format only, so that the others carry the values
 * themselves.
 */
#include "cli/output.hpp"

#include "base/json_text.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cstddef>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace lanternix::cli {

namespace json = boost::json;

namespace {

constexpr std::size_t table_cell_cap = 80; // characters of one cell shown in a table

const json::array* array_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_array() : nullptr;
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t shown_width(std::string_view text) {
  // A continuation byte has the bits 10xxxxxx, so the mask leaves 0x80 for it: "né" is three bytes
  // and counts 2.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// What a terminal shows for the text: every control character as an escape (line breaks and
// tabs as \n \r \t, the other C0 controls, DEL and the C1 controls as \xNN), so that a value
// can never move the cursor, rewrite the screen or set the clipboard of the person reading it.
// With `keep_lines`, line ends (LF, CR LF) and tabs stay as they are.
std::string without_controls(std::string_view text, bool keep_lines = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    // A CR is kept only as part of CR LF; alone it would send the cursor back to the start of the
    // line, so it is escaped.
    if (keep_lines && (byte == '\n' || byte == '\t' || (byte == '\r' && next == '\n'))) {
      out += text[at];
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) { // U+0080 to U+009F, the C1 controls
      // In UTF-8 a C1 control takes two bytes, so C2 9B becomes \x9b and the second byte is
      // skipped.
      out += fmt::format("\\x{:02x}", next);
      ++at;
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += text[at];
    }
  }
  return out;
}

// A table cell on one line, its controls shown as escapes, long texts cut with "…".
std::string table_cell(const json::value& cell) {
  // Escaped before it is measured, because an escape is wider than the character it replaces: a
  // tab counts 2.
  std::string text = without_controls(cell_text(cell));
  if (shown_width(text) <= table_cell_cap) {
    return text;
  }
  // Stops at the first byte of the 80th character, so 79 whole characters and the mark make 80,
  // and no UTF-8 sequence is split. A text of exactly 80 has already returned uncut.
  std::size_t kept = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++kept > table_cell_cap - 1) {
      break;
    }
  }
  return text.substr(0, at) + "…";
}

void pad_to(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  out.append(width - std::min(width, shown_width(text)), ' ');
}

// Cells missing from a short row, or a row that is no array, give null; cells beyond the names are
// left out. For a name that occurs twice the later cell wins, at the place of the first.
json::object row_object(const std::vector<std::string>& names, const json::value& row) {
  json::object object;
  const auto* cells = row.if_array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    object[names[i]] = cells && i < cells->size() ? (*cells)[i] : json::value(nullptr);
  }
  return object;
}

// A cell as a CSV field, as `append_csv_field(out, cell_text(cell))` writes it, without a text
// of its own for the common cells: strings, whole numbers, booleans and null.
void append_csv_cell(std::string& out, const json::value& cell) {
  // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char digits[24];
  switch (cell.kind()) {
  case json::kind::null:
    return;
  case json::kind::string:
    append_csv_field(out, cell.get_string());
    return;
  case json::kind::int64:
    out.append(digits, std::to_chars(digits, digits + sizeof digits, cell.get_int64()).ptr);
    return;
  case json::kind::uint64:
    out.append(digits, std::to_chars(digits, digits + sizeof digits, cell.get_uint64()).ptr);
    return;
  case json::kind::bool_:
    out += cell.get_bool() ? "true" : "false";
    return;
  default:
    append_csv_field(out, cell_text(cell));
  }
}

void add_table_line(std::string& out, const std::vector<std::string>& fields,
                    const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 == fields.size()) {
      out += fields[i];
    } else {
      pad_to(out, fields[i], widths[i]);
      out += " | ";
    }
  }
  out += '\n';
}

// Widths start from the names and grow to the widest cell of each column. No line may have more
// cells than there are names, since widths is indexed by cell; RowsWriter::add builds lines with
// exactly that many.
void append_table(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::vector<std::string>>& lines, std::string_view footer) {
  std::vector<std::string> header;
  std::vector<std::size_t> widths;
  header.reserve(names.size());
  widths.reserve(names.size());
  for (const auto& name : names) {
    header.push_back(without_controls(name));
    widths.push_back(shown_width(header.back()));
  }
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      widths[i] = std::max(widths[i], shown_width(line[i]));
    }
  }
  add_table_line(out, header, widths);
  // Widths 2 and 4 give "---+-----", its plus under the bar of "ab | cdef".
  for (std::size_t i = 0; i < widths.size(); ++i) {
    out.append(widths[i], '-');
    out += i + 1 == widths.size() ? "" : "-+-";
  }
  out += '\n';
  for (const auto& line : lines) {
    add_table_line(out, line, widths);
  }
  out += footer;
  out += '\n';
}

std::string items_text(std::optional<std::vector<std::string>> names, const json::array& items,
                       Format format, std::string_view footer) {
  std::string out;
  RowsWriter writer(format, std::move(names));
  writer.open(out);
  for (const auto& item : items) {
    writer.add(out, item);
  }
  writer.close(out, footer);
  return out;
}

} // namespace

// Takes {"name": text} or a plain string. Anything else gives an empty name, not a skipped one, so
// that names stay in step with the cells of a row.
std::vector<std::string> column_names(const json::array& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& column : columns) {
    const auto* object = column.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    if (name && name->is_string()) {
      names.emplace_back(name->get_string());
    } else if (column.is_string()) {
      names.emplace_back(column.get_string());
    } else {
      names.emplace_back();
    }
  }
  return names;
}

RowsWriter::RowsWriter(Format format, std::optional<std::vector<std::string>> names)
    : format_(format), names_(std::move(names)) {
  // members_ serves the CellRow path: each JSON key is encoded once here and not again for each
  // row.
  if (!names_ || (format_ != Format::json && format_ != Format::jsonl)) {
    return;
  }
  for (std::size_t i = 0; i < names_->size(); ++i) {
    const std::string key = base::to_json_text(json::value((*names_)[i]));
    const auto same = std::ranges::find(members_, key, &std::pair<std::string, std::size_t>::first);
    if (same == members_.end()) {
      members_.emplace_back(key, i);
    } else {
      // Names a, b, a leave a with cell 2 and b with cell 1, the same outcome as row_object.
      same->second = i;
    }
  }
}

void RowsWriter::open(std::string& out) {
  if (format_ == Format::json) {
    out += '[';
  } else if (format_ == Format::csv && names_) {
    for (std::size_t i = 0; i < names_->size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      append_csv_field(out, (*names_)[i]);
    }
    out += '\n';
  }
}

void RowsWriter::add(std::string& out, const json::value& row) {
  const bool first = std::exchange(first_, false);
  // Without names each item goes out whole, on a line of its own except in the JSON array. This
  // holds for table and csv as well.
  if (!names_) {
    out += format_ == Format::json && !first ? "," : "";
    out += base::to_json_text(row);
    out += format_ == Format::json ? "" : "\n";
    return;
  }
  const auto* cells = row.if_array();
  const std::size_t count = names_->size();
  switch (format_) {
  case Format::csv:
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        out += ',';
      }
      if (cells && i < cells->size()) {
        append_csv_cell(out, (*cells)[i]);
      }
    }
    out += '\n';
    return;
  case Format::json:
    out += first ? "" : ",";
    out += base::to_json_text(row_object(*names_, row));
    return;
  case Format::jsonl:
    out += base::to_json_text(row_object(*names_, row));
    out += '\n';
    return;
  case Format::table: {
    auto& line = table_.emplace_back();
    line.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      line.push_back(cells && i < cells->size() ? table_cell((*cells)[i]) : std::string());
    }
    return;
  }
  }
}

// Writes a row from the raw bytes of its cells, without building JSON values. Names must be set:
// the CSV branch reads through them, and the JSON keys come from members_, which is filled from
// them.
void RowsWriter::add(std::string& out, const CellRow& row) {
  const bool first = std::exchange(first_, false);
  if (format_ == Format::csv) {
    for (std::size_t i = 0; i < names_->size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      if (i >= row.size() || row.kind(i) == CellKind::null) {
        continue;
      }
      if (row.kind(i) == CellKind::number || row.kind(i) == CellKind::boolean) {
        out += row.bytes(i);
      } else if (row.kind(i) == CellKind::text && row.escaped(i)) {
        // CSV knows no backslash escapes, so they are decoded first and the result is quoted if
        // needed. The buffer is a member, so its memory can serve later cells again.
        unescaped_.clear();
        append_unescaped(unescaped_, row.bytes(i));
        append_csv_field(out, unescaped_);
      } else {
        append_csv_field(out, row.bytes(i));
      }
    }
    out += '\n';
    return;
  }
  out += format_ == Format::json && !first ? ",{" : "{";
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const auto& [key, i] = members_[m];
    out += m > 0 ? "," : "";
    out += key;
    out += ':';
    if (i >= row.size() || row.kind(i) == CellKind::null) {
      out += "null";
    } else if (row.kind(i) == CellKind::text) {
      // The bytes are still escaped as in the JSON they came from, so they only need their quotes
      // back.
      out += '"';
      out += row.bytes(i);
      out += '"';
    } else {
      out += row.bytes(i);
    }
  }
  out += format_ == Format::json ? "}" : "}\n";
}

// Ends the JSON array or writes the waiting table; csv and jsonl need no ending. The footer
// appears only below a table with named columns.
void RowsWriter::close(std::string& out, std::string_view footer) {
  if (format_ == Format::json) {
    out += "]\n";
  } else if (format_ == Format::table && names_) {
    append_table(out, *names_, table_, footer);
    table_.clear();
  }
}

std::optional<Format> parse_format(std::string_view text) {
  if (text == "table") {
    return Format::table;
  }
  if (text == "csv") {
    return Format::csv;
  }
  if (text == "json") {
    return Format::json;
  }
  if (text == "jsonl") {
    return Format::jsonl;
  }
  return std::nullopt;
}

std::string cell_text(const json::value& cell) {
  if (cell.is_null()) {
    return {};
  }
  if (cell.is_string()) {
    return std::string(cell.get_string());
  }
  return base::to_json_text(cell);
}

// Quotes a field only when it holds a comma, a quote, CR or LF, and doubles the quotes inside: 5"
// x 7" becomes "5"" x 7""".
void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
}

std::string count_line(std::size_t count, bool truncated) {
  return std::to_string(count) + (count == 1 ? " row" : " rows") +
         (truncated ? " (truncated)" : "");
}

std::string count_line(const json::value& result) {
  std::size_t count = 0;
  if (const auto* rows = array_member(result, "rows")) {
    count = rows->size();
  } else if (const auto* docs = array_member(result, "docs")) {
    count = docs->size();
  }
  const auto* object = result.if_object();
  const auto* truncated = object ? object->if_contains("truncated") : nullptr;
  return count_line(count, truncated && truncated->is_bool() && truncated->get_bool());
}

// The first shape that fits wins: columns with rows, then docs, text and the affected count. Empty
// columns count as none, so a later case may still print such a result. No known shape gives an
// empty string.
std::string format_result(const json::value& result, Format format,
                          const std::optional<std::string>& footer) {
  const auto* columns = array_member(result, "columns");
  const auto* rows = array_member(result, "rows");
  if (columns && !columns->empty()) {
    static const json::array no_rows;
    return items_text(column_names(*columns), rows ? *rows : no_rows, format,
                      footer.value_or(count_line(result)));
  }
  if (const auto* docs = array_member(result, "docs")) {
    return items_text(std::nullopt, *docs, format, {});
  }
  const auto* object = result.if_object();
  if (!object) {
    return {};
  }
  if (const auto* text = object->if_contains("text"); text && text->is_string()) {
    // Only the table format escapes controls here; line ends and tabs stay, as the text may have
    // several lines.
    std::string out = format == Format::table ? without_controls(text->get_string(), true)
                                              : std::string(text->get_string());
    if (!out.empty() && out.back() != '\n') {
      out += '\n';
    }
    return out;
  }
  if (const auto* affected = object->if_contains("affected"); affected && affected->is_number()) {
    const std::string count = base::to_json_text(*affected);
    return count + (count == "1" ? " row affected\n" : " rows affected\n");
  }
  return {};
}

// Shapes a list of objects like a query result, with columns and rows, so that format_result can
// print it. Each item gives one row with a cell per member, null where the item lacks it.
json::value listing(const json::array& items, const std::vector<std::string>& members) {
  json::array columns;
  for (const auto& member : members) {
    columns.push_back(json::object{{"name", member}});
  }
  json::array rows;
  for (const auto& item : items) {
    const auto* object = item.if_object();
    json::array row;
    for (const auto& member : members) {
      const auto* value = object ? object->if_contains(member) : nullptr;
      if (value == nullptr) {
        row.emplace_back(nullptr);
      } else if (value->is_array() || value->is_object()) {
        // Nested values become strings of JSON text, so a cell is always a single scalar.
        row.emplace_back(base::to_json_text(*value));
      } else {
        row.push_back(*value);
      }
    }
    rows.emplace_back(std::move(row));
  }
  return json::object{{"columns", std::move(columns)}, {"rows", std::move(rows)}};
}

// Writes the value without a line break after it, its first bracket at the current place in the
// line; depth sets only the lines that follow. At depth 0, {"a": [1]} puts "a" after 2 spaces, 1
// after 4, the closing ] after 2 and } at the margin. Empty objects and arrays stay on one line.
void append_indented_json(std::string& out, const json::value& value, int depth) {
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* object = value.if_object(); object && !object->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      out += first ? "" : ",\n";
      first = false;
      out += inner;
      out += json::serialize(member.key());
      out += ": ";
      append_indented_json(out, member.value(), depth + 1);
    }
    out += '\n' + outer + '}';
  } else if (const auto* array = value.if_array(); array && !array->empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : *array) {
      out += first ? "" : ",\n";
      first = false;
      out += inner;
      append_indented_json(out, element, depth + 1);
    }
    out += '\n' + outer + ']';
  } else {
    out += base::to_json_text(value);
  }
}

} // namespace lanternix::cli
