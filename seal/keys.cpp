/*
 * Implements the self-wiping secret key and builds X25519 pairs from random or stored secrets.
 */
#include "seal/keys.hpp"

#include "seal/primitives.hpp"

#include <algorithm>
#include <sodium.h>

namespace lanternix::seal {

SecretKey::SecretKey(KeyView bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() {
  detail::wipe(bytes_);
}

SecretKey SecretKey::random() {
  SecretKey key;
  detail::random_fill(key.bytes_);
  return key;
}

bool SecretKey::operator==(const SecretKey& other) const {
  // Reads all 32 bytes wherever the first difference lies; zero means equal.
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), key_size) == 0;
}

KeyPair new_key_pair() {
  // The temporary key lives until the call returns, and the pair takes its own copy, so the view
  // passed in does not dangle.
  return key_pair_from_secret(SecretKey::random());
}

KeyPair key_pair_from_secret(KeyView secret_key) {
  return KeyPair{SecretKey(secret_key), detail::x25519_base(secret_key)};
}

std::optional<SecretKey> key_from_bytes(const std::optional<std::vector<unsigned char>>& bytes) {
  // A fixed-size view may only be made over exactly 32 bytes, so the length is checked before it
  // is built.
  if (!bytes || bytes->size() != key_size) {
    return std::nullopt;
  }
  return SecretKey(KeyView(bytes->data(), key_size));
}

} // namespace lanternix::seal
