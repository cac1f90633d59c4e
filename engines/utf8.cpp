/*
 * Checks and decodes UTF-8, with next_utf8_char as the one place that judges multi-byte sequences.
 * is_valid_utf8 skips the ASCII start and decodes the rest; utf8_lossy does its slower rebuild
 * only when that check fails. `pos` must lie inside the bytes when next_utf8_char is called, and
 * each call moves it at least one byte, which is what ends the loops.
 */
#include "engines/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace lanternix::engines {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The sequence length a lead byte announces, 0 for a byte that cannot start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms, and F5 and above would
  // exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

// The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
bool valid_second(unsigned char lead, unsigned char second) {
  switch (lead) {
  case 0xE0:
    return second >= 0xA0 && second <= 0xBF;
  case 0xED:
    return second >= 0x80 && second <= 0x9F;
  case 0xF0:
    return second >= 0x90 && second <= 0xBF;
  case 0xF4:
    return second >= 0x80 && second <= 0x8F;
  default:
    return second >= 0x80 && second <= 0xBF;
  }
}

} // namespace

std::optional<char32_t> next_utf8_char(std::string_view bytes, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(bytes[pos]);
  int length = sequence_length(lead);
  if (length == 0) {
    ++pos;
    return std::nullopt;
  }
  constexpr unsigned char lead_masks[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For E2 82 AC the lead leaves 0x2, the next byte makes it 0x82 and the last one 0x20AC.
  char32_t c = lead & lead_masks[length];
  std::size_t at = pos + 1;
  for (int i = 1; i < length; ++i, ++at) {
    if (at >= bytes.size()) {
      pos = at;
      return std::nullopt;
    }
    auto b = static_cast<unsigned char>(bytes[at]);
    bool fits = i == 1 ? valid_second(lead, b) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      // `pos` stays on the byte that did not fit, since it may start a character itself: in E2 82
      // 41 the first two bytes are one ill-formed part and 'A' is read next.
      pos = at;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = at;
  return c;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = ascii_prefix(bytes);
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
    } else if (!next_utf8_char(bytes, pos)) {
      return false;
    }
  }
  return true;
}

std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  std::size_t pos = 0;
  for (; pos + 8 <= bytes.size(); pos += 8) {
    std::uint64_t word = 0;
    // memcpy because the text may not be aligned for a 64-bit read. Byte order does not matter, as
    // the mask tests the top bit of each byte.
    std::memcpy(&word, bytes.data() + pos, 8);
    if ((word & high_bits) != 0) {
      break;
    }
  }
  // Finds the exact end within the word that stopped the loop, or covers the last bytes that do
  // not fill a word.
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) {
    ++pos;
  }
  return pos;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    if (next_utf8_char(bytes, pos)) {
      out += bytes.substr(start, pos - start);
    } else {
      out += replacement;
    }
  }
  return out;
}

} // namespace lanternix::engines
