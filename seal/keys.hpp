// Key material of the sealing library: 32-byte keys that wipe themselves, X25519 key pairs and
// the byte views the envelope and code functions take.
//
// Every secret value this library hands out is a `SecretKey`, whose bytes are overwritten with
// zeros when it goes out of scope; callers keep keys only for the length of one operation.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lanternix::seal {

// Symmetric keys, X25519 keys and derived keys are all this long.
inline constexpr std::size_t key_size = 32;

using KeyView = std::span<const unsigned char, key_size>;
using ByteView = std::span<const unsigned char>;
using PublicKey = std::array<unsigned char, key_size>;

// A 32-byte secret that is zeroed on destruction; copies are independent and wiped likewise.
class SecretKey {
public:
  SecretKey() = default;
  explicit SecretKey(KeyView bytes);
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  // Fresh bytes from the system's secure random source.
  static SecretKey random();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  KeyView view() const { return KeyView(bytes_); }
  operator KeyView() const { return view(); }
  operator ByteView() const { return view(); }

  // Constant time, so comparing a stored key with a candidate leaks nothing through timing.
  bool operator==(const SecretKey& other) const;

private:
  std::array<unsigned char, key_size> bytes_{};
};

// An X25519 key pair; the public key is the product of the secret key and the base point.
struct KeyPair {
  SecretKey secret_key;
  PublicKey public_key{};
};

// A pair around fresh random secret bytes.
KeyPair new_key_pair();

// The pair of a stored secret key.
KeyPair key_pair_from_secret(KeyView secret_key);

// The key held in bytes that are exactly 32 long; none for absent bytes or any other length.
std::optional<SecretKey> key_from_bytes(const std::optional<std::vector<unsigned char>>& bytes);

// The bytes of a text, for sealing texts (JSON records, secret values) without copying them.
inline ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

} // namespace lanternix::seal
