// The text rules of recognition: how a recogniser's raw text is cleaned, how a streaming text is
// tidied for showing, how the texts of several stretches of speech are joined, and the test for
// Chinese characters that decides whether the English pass runs. Pure functions over UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::speech {

// U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF, U+20000–U+323AF.
bool is_cjk_ideograph(std::uint32_t code_point);
bool contains_cjk(std::string_view text);

// Unicode White_Space.
bool is_white_space(std::uint32_t code_point);

// Every run of white space becomes one space; none is left at either end.
std::string fold_whitespace(std::string_view text);

// Each tag of lower-case ASCII letters and '_' between '<' and '>' ("<unk>") becomes a space.
std::string remove_tags(std::string_view text);

// Full Unicode lower-casing (a final capital sigma becomes ς).
std::string lower_case(std::string_view text);

// The primary recogniser's text as shown: tags removed, white space folded, lower-cased.
std::string clean_primary(std::string_view text);

// A streaming text for showing: folded, without leading white space and punctuation.
std::string tidy_heard(std::string_view text);

// The texts in order, empty ones skipped, a space only between a Latin word (or ASCII
// punctuation) and a Latin word.
std::string join_pieces(std::span<const std::string> texts);

// One character of a text: its code point (U+FFFD for a byte that is not UTF-8) and its bytes.
struct TextChar {
  std::uint32_t code;
  std::string_view bytes;
};
std::vector<TextChar> chars_of(std::string_view text);

// The text with white space removed from both ends.
std::string_view trim_white_space(std::string_view text);

// Length in UTF-16 code units: 2 for a character above U+FFFF, 1 for any other.
std::size_t utf16_length(std::string_view text);
// Length in characters (Unicode scalar values).
std::size_t char_count(std::string_view text);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);

} // namespace lanternix::speech
