/*
 * Converts bytes to base64 text and back, in the standard and the URL alphabet. The encoders all
 * end in the one that takes a pointer and a size, and the URL forms only swap two symbols around
 * the standard ones, so the bit handling lives in one encoder and one decoder. The decoder looks
 * symbols up in a table derived from the encoder's alphabet at compile time.
 */
#include "base/base64.hpp"

#include <algorithm>
#include <array>

namespace lanternix::base {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts `alphabet`: the slot of 'A' holds 0, that of '/' holds 63, and a byte outside the
// alphabet keeps -1. '=' is such a byte, so the decoder refuses one in the middle of a text.
constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr auto reverse = make_reverse();

} // namespace

std::string base64_encode(const unsigned char* data, size_t size, Padding padding) {
  std::string out;
  // Four symbols for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8. Unpadded text
  // may need fewer.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  size_t rest = size - i;
  // One byte left makes two symbols and two bytes make three, the missing low bits being zero: "M"
  // (0x4D) becomes "TQ", then "==" when padded.
  if (rest > 0) {
    unsigned n = data[i] << 16;
    if (rest == 2) {
      n |= data[i + 1] << 8;
    }
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(n >> 6) & 63]);
    }
    if (padding == Padding::with) {
      out.append(3 - rest, '=');
    }
  }
  return out;
}

std::string base64_encode(const Bytes& bytes, Padding padding) {
  return base64_encode(bytes.data(), bytes.size(), padding);
}

std::string base64_encode(std::string_view bytes, Padding padding) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), padding);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
  }
  // One symbol over a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = reverse[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    // Older bits fall off the top of `buffer` unharmed: at most six are still pending after each
    // symbol, and `bits` says how many.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as a canonical encoder leaves them.
  if ((buffer & ((1u << bits) - 1)) != 0) {
    // "TQ" leaves four zero bits and passes; "TR" leaves 0001 and is refused, though its whole
    // byte would be the same 0x4D.
    return std::nullopt;
  }
  return out;
}

std::string base64url_encode(const unsigned char* data, size_t size) {
  std::string text = base64_encode(data, size, Padding::without);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  // The standard decoder is strict already; only the two symbols that differ are swapped.
  if (text.find_first_of("+/") != std::string_view::npos) {
    // Without this check '+' and '/' would go through the swap unchanged and be accepted.
    return std::nullopt;
  }
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  return base64_decode(standard);
}

} // namespace lanternix::base
