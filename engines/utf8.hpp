// Strict UTF-8 decoding for values that come from servers as raw bytes.
//
// A server's bytes are text only when they are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF). Where a value must be shown as text anyway, each
// maximal ill-formed part becomes one U+FFFD, as Unicode recommends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// The character at `pos`, moving `pos` past it. On ill-formed input gives nothing and moves
// `pos` past the maximal ill-formed part (at least one byte).
std::optional<char32_t> next_utf8_char(std::string_view bytes, std::size_t& pos);

bool is_valid_utf8(std::string_view bytes);

// How many bytes from the start are ASCII (below 0x80), read eight at a time.
std::size_t ascii_prefix(std::string_view bytes);

// The bytes as text, each maximal ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace lanternix::engines
