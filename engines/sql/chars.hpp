// Code points and character classes for the SQL scanners.
//
// The splitter and the tokenizer walk a statement by Unicode code points and judge them by
// their Unicode properties (Alphabetic, Numeric, White_Space). This module decodes UTF-8 into
// code points with their byte offsets, answers those property questions and does the full
// Unicode case mapping the scanners use for keywords. Invalid UTF-8 decodes byte by byte into
// U+FFFD so that every input can be scanned and cut back into the original bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// A text as code points; offsets[i] is the byte offset of points[i] in the text, and
// offsets[points.size()] is the text's size.
struct CodePoints {
  std::vector<char32_t> points;
  std::vector<std::size_t> offsets;
};

CodePoints decode_code_points(std::string_view text);

// Character classes
bool is_ascii_digit(char32_t c);
bool is_ascii_alnum(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_white_space(char32_t c);
// ASCII letter or digit, Alphabetic, Numeric, or the underscore.
bool is_word_char(char32_t c);

// Case mapping and trimming
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

} // namespace lanternix::engines
