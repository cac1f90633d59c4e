/*
 * Turns JSON cells into text and joins fields into CSV records ending in a line feed. Strings a
 * spreadsheet could take for a formula get a leading apostrophe in csv_cell_text;
 * append_csv_record only quotes, so its callers must pass fields already neutralised.
 */
#include "core/csv.hpp"

#include "base/json_text.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An optional sign, digits with an optional fraction, and an optional exponent.
bool is_plain_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++i, ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      ++i, ++digits;
    }
  }
  // Digits on either side of the point count, so "5." and ".5" pass but "-" and "." do not.
  if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    const std::size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
    }
    if (i == exponent_start) {
      return false;
    }
  }
  return i == text.size();
}

} // namespace

// Signed numbers stay as they are: "-5" is unchanged, while "-5+A1" becomes "'-5+A1".
std::string csv_neutralised(std::string_view text) {
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@') &&
      !is_plain_number(text)) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

std::string csv_cell_text(const json::value& cell) {
  if (cell.is_null()) {
    return {};
  }
  if (cell.is_string()) {
    return csv_neutralised(cell.get_string());
  }
  // Numbers, booleans and nested values skip the apostrophe, as their JSON text cannot begin with
  // "=", "+" or "@".
  return base::to_json_text(cell);
}

void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
  // A lone empty field would otherwise leave a blank line, which many readers skip.
  if (fields.size() == 1 && fields.front().empty()) {
    out += "\"\"\n";
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    const std::string& field = fields[i];
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      out += field;
      continue;
    }
    out += '"';
    for (const char c : field) {
      out += c;
      // Doubling keeps an inner quote from ending the field: a"b becomes "a""b".
      if (c == '"') {
        out += '"';
      }
    }
    out += '"';
  }
  out += '\n';
}

} // namespace lanternix::core
