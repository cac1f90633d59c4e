/*
 * Draws random bytes from the kernel and writes them as hexadecimal; getrandom may return fewer
 * than asked, so the loop goes on behind those already drawn.
 */
#include "speech-kit/random_id.hpp"

#include "base/text.hpp"

#include <sys/random.h>
#include <vector>

namespace lanternix::speech {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> drawn(bytes);
  std::size_t got = 0;
  while (got < drawn.size()) {
    const ssize_t n = getrandom(drawn.data() + got, drawn.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    }
  }
  return base::lower_hex(drawn);
}

} // namespace lanternix::speech
