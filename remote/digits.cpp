/*
 * Turns the front of a digest into a fixed-width decimal code.
 */
#include "remote/digits.hpp"

#include <cstdint>

namespace lanternix::remote {

std::string leading_digits(const std::array<unsigned char, 32>& digest, std::size_t bytes,
                           std::size_t digits) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value = (value << 8) | digest[i];
  }
  std::string text(digits, '0');
  // Filling from the right keeps the lowest digits: 1234567 cut to six gives "234567".
  for (std::size_t i = digits; i > 0; --i) {
    text[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return text;
}

} // namespace lanternix::remote
