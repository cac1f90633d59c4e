#include "cli/escaped_text.hpp"

#include "cli/row_cells.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lanternix::cli {
namespace {

constexpr std::size_t longest_escape = 12; // \uD83D\uDE00

// The length of the escape `bytes` starts with (its backslash first), or 0 when more bytes are
// needed to tell: a \u escape of a high surrogate takes the \u escape after it along.
std::size_t escape_length(std::string_view bytes) {
  if (bytes.size() < 2) {
    return 0;
  }
  if (bytes[1] != 'u') {
    return 2;
  }
  if (bytes.size() < 6) {
    return 0;
  }
  std::uint32_t unit = 0;
  std::from_chars(bytes.data() + 2, bytes.data() + 6, unit, 16);
  if (unit < 0xD800 || unit > 0xDBFF) {
    return 6;
  }
  if (bytes.size() < 8) {
    return bytes.size() == 7 && bytes[6] != '\\' ? 6 : 0;
  }
  if (bytes[6] != '\\' || bytes[7] != 'u') {
    return 6;
  }
  return bytes.size() < longest_escape ? 0 : longest_escape;
}

// Where the next backslash is from `at`, or the end. In a copy of rows one comes every few bytes
// (each quote is escaped), too often for a call to memchr to pay: blocks of sixteen are compared
// at once instead.
std::size_t next_backslash(std::string_view bytes, std::size_t at) {
  const char* const data = bytes.data();
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  while (at + 16 <= bytes.size()) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash));
    if (found != 0) {
      return at + static_cast<std::size_t>(__builtin_ctz(found));
    }
    at += 16;
  }
#endif
  while (at < bytes.size() && data[at] != '\\') {
    ++at;
  }
  return at;
}

// The characters of one whole escape.
void append_escape(std::string& out, std::string_view escape) {
  switch (escape[1]) {
  case 'u':
    append_unescaped(out, escape);
    return;
  case 'b':
    out += '\b';
    return;
  case 'f':
    out += '\f';
    return;
  case 'n':
    out += '\n';
    return;
  case 'r':
    out += '\r';
    return;
  case 't':
    out += '\t';
    return;
  default: // '"', '\\' and '/' stand for themselves
    out += escape[1];
    return;
  }
}

} // namespace

void EscapedText::write(std::string_view bytes, std::string& out) {
  std::size_t at = 0;
  if (!pending_.empty()) {
    // The escape held ends within the next bytes; a high surrogate's that turns out unpaired
    // leaves the start of another escape behind, held as well.
    std::string joined = std::move(pending_);
    pending_.clear();
    const std::size_t held = joined.size();
    joined.append(bytes.substr(0, longest_escape));
    std::size_t from = 0;
    while (from < held) {
      const std::size_t length = escape_length(std::string_view(joined).substr(from));
      if (length == 0) {
        pending_ = joined.substr(from); // all of `bytes` is in it
        return;
      }
      append_escape(out, std::string_view(joined).substr(from, length));
      from += length;
    }
    at = from - held;
  }
  const char* const data = bytes.data();
  while (at < bytes.size()) {
    const std::size_t slash = next_backslash(bytes, at);
    out.append(data + at, slash - at);
    if (slash == bytes.size()) {
      return;
    }
    const std::size_t length = escape_length(bytes.substr(slash));
    if (length == 0) {
      pending_.assign(bytes.substr(slash));
      return;
    }
    append_escape(out, bytes.substr(slash, length));
    at = slash + length;
  }
}

void EscapedText::end(std::string& out) {
  append_unescaped(out, pending_);
  pending_.clear();
}

} // namespace lanternix::cli
