// UTF-8 text as bytes: whether it is well-formed, cutting it by characters, and writing a
// character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::base {

// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// At most the first `count` characters: the cut never falls inside a character's continuation
// bytes.
std::string_view first_chars(std::string_view text, std::size_t count);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF; the caller has checked it).
void append_utf8(std::string& out, std::uint32_t code);

} // namespace lanternix::base
