// CSV records as the exports write them: comma separators, "\n" record ends; a field is quoted
// only when it holds a comma, a double quote, a carriage return or a line feed, with inner double
// quotes doubled; a record of one empty field is written as "" so that it is no empty line. A
// text that a spreadsheet would read as a formula gets a leading "'", so opening the file never
// runs anything.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// The text with a leading "'" when it begins with "=", "+", "-" or "@" and is not a plain
// decimal number ("-12.5", "+3", "1e5" stay as they are).
std::string csv_neutralised(std::string_view text);
// A cell as a CSV field's text: null empty, a string its (neutralised) text, anything else its
// compact JSON text.
std::string csv_cell_text(const boost::json::value& cell);
// Appends one record of the fields and its "\n".
void append_csv_record(std::string& out, const std::vector<std::string>& fields);

} // namespace lanternix::core
