// Ids made from the system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace lanternix::speech {

// Two lower-case hexadecimal digits for each of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

} // namespace lanternix::speech
