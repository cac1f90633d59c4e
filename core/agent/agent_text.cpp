/*
 * Decodes UTF-8 one character at a time and builds trimming, counting and cutting on that single
 * step, so all of them agree on where a character ends. Malformed bytes never stop the walk, since
 * each decode moves forward by at least one byte. The trimmed and shortened results are views into
 * the caller's text, valid only as long as it is; the cut with a note returns its own string.
 */
#include "core/agent/agent_text.hpp"

#include "agent/lang.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace lanternix::core {

namespace {

// The code point starting at `at` and its length in bytes; a stray byte counts as one.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  std::uint32_t code = lead;
  if (lead >= 0xF0) {
    length = 4;
    code = lead & 0x07u;
  } else if (lead >= 0xE0) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xC0) {
    length = 2;
    code = lead & 0x1Fu;
  }
  // A sequence cut off by the end of the text counts as a one-byte character, which keeps the loop
  // below from reading past the end.
  if (at + length > text.size()) {
    return {lead, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Each following byte adds six bits: E3 80 80 starts as 3 and becomes 3 << 12, which is
    // U+3000, a white space.
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  }
  return {length == 1 ? lead : code, length};
}

// Unicode's White_Space property.
bool is_space(std::uint32_t code) {
  constexpr std::array<std::uint32_t, 8> others = {0x20,   0x85,   0xA0,   0x1680,
                                                   0x2028, 0x2029, 0x202F, 0x205F};
  if ((code >= 0x09 && code <= 0x0D) || (code >= 0x2000 && code <= 0x200A) || code == 0x3000) {
    return true;
  }
  return std::find(others.begin(), others.end(), code) != others.end();
}

// The start of the last character before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0u) == 0x80u && end - at < 4) {
    --at;
  }
  return at;
}

} // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [code, length] = decode_at(text, begin);
    if (!is_space(code)) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    auto [code, length] = decode_at(text, start);
    // The backward step only guesses a start, so the forward decode must land exactly on `end`;
    // otherwise trimming stops there.
    if (start + length != end || !is_space(code)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).second) {
    ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < n; ++taken) {
    at += decode_at(text, at).second;
  }
  return text.substr(0, at);
}

std::string cut_with_note(std::string_view text, std::size_t n) {
  const std::string_view kept = take_chars(text, n);
  if (kept.size() == text.size()) {
    return std::string(text);
  }
  // The note comes on top of the `n` characters.
  return std::string(kept) + agent::pick("\n…(已截断)", "\n…(truncated)");
}

} // namespace lanternix::core
