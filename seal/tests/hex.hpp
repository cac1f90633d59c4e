// Hexadecimal text of bytes, for writing test vectors as they are published.
#pragma once

#include "seal/keys.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::seal::testing {

inline std::vector<unsigned char> from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

template <std::size_t N> std::array<unsigned char, N> array_from_hex(std::string_view hex) {
  std::array<unsigned char, N> out{};
  auto bytes = from_hex(hex);
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Bytes first, first + 1, ... (the shape of the published vectors' keys and nonces).
template <std::size_t N> std::array<unsigned char, N> counting(unsigned char first) {
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = static_cast<unsigned char>(first + i);
  }
  return out;
}

// The nonce of every fixed vector of both envelopes.
inline const auto nonce = counting<24>(0x40);

// RFC 7748's two example key pairs.
inline const auto alice_secret =
    array_from_hex<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
inline const auto bob_secret =
    array_from_hex<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");

} // namespace lanternix::seal::testing
