// Decimal codes cut from a digest: the first bytes read as one big-endian number, reduced to so
// many digits and written with its leading zeros, so "004217" stays six characters.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace lanternix::remote {

// `bytes` (at most 8) of the digest, modulo 10^`digits`, zero-padded to `digits` characters.
std::string leading_digits(const std::array<unsigned char, 32>& digest, std::size_t bytes,
                           std::size_t digits);

} // namespace lanternix::remote
