// Small text helpers of the agent's prompts and tools: Unicode white space trimming and cuts by
// characters (Unicode scalar values), never inside one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lanternix::core {

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// The number of characters of a UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `n` characters.
std::string_view take_chars(std::string_view text, std::size_t n);

// The text when it has at most `n` characters, else its first `n` and a visible note in the
// interface language.
std::string cut_with_note(std::string_view text, std::size_t n);

} // namespace lanternix::core
