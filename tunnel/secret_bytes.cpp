/*
 * Overwrites a block through OPENSSL_cleanse, which the optimiser does not drop as a dead store.
 */
#include "tunnel/secret_bytes.hpp"

#include <openssl/crypto.h>

namespace lanternix::tunnel {

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) {
    OPENSSL_cleanse(data, size);
  }
}

} // namespace lanternix::tunnel
