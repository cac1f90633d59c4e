// A failure of the platform's cryptography with valid sizes (no curve, no cipher, out of memory)
// is a fault of the platform, not of the input: the process stops instead of going on unsafely.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace lanternix::remote {

[[noreturn]] inline void platform_fault(const char* what) {
  std::fprintf(stderr, "lanternix remote: %s\n", what);
  std::abort();
}

} // namespace lanternix::remote
