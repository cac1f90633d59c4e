// Internal to the sealing library: the little Unicode that reading typed codes and received key
// texts needs (UTF-8 decoding and the White_Space property).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lanternix::seal::detail {

// The code point starting at `pos`, advancing `pos` past it; none for invalid UTF-8 (overlong
// forms, surrogates, values beyond U+10FFFF, truncated sequences).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without white space at either end; invalid UTF-8 at an end is kept as it is.
std::string_view trim_white_space(std::string_view text);

} // namespace lanternix::seal::detail
