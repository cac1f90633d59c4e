// The error of every sealing operation that can fail, with its display text.
//
// Texts never carry key bytes or plaintext: a failure says what kind of input was refused and,
// for a foreign format version, which version byte was found.
#pragma once

#include <expected>
#include <string>

namespace lanternix::seal {

enum class SealErrorKind {
  unsupported_version,   // the first byte is not a format version this library reads
  malformed,             // too short to be an envelope
  decryption_failed,     // wrong key, wrong context, or changed bytes
  invalid_key,           // a public key of the wrong length or a low-order point
  invalid_base64,        // a key or tag text that does not decode
  json,                  // a JSON document inside a sealed blob did not read or write
  invalid_recovery_code, // a typed recovery code that does not normalise to 26 symbols
};

struct SealError {
  SealErrorKind kind = SealErrorKind::malformed;
  unsigned version = 0; // the version byte found, for unsupported_version
  std::string detail;   // the fixed reason of invalid_key, the JSON error's text of json

  static SealError unsupported_version(unsigned char found);
  static SealError malformed();
  static SealError decryption_failed();
  static SealError invalid_key(std::string reason);
  static SealError invalid_base64();
  static SealError json(std::string description);
  static SealError invalid_recovery_code();

  // The display form, e.g. "unsupported format version 2".
  std::string text() const;

  bool operator==(const SealError&) const = default;
};

template <typename T> using SealResult = std::expected<T, SealError>;

// The fixed reasons of the invalid-key kind.
inline constexpr const char* public_key_length_reason = "a public key is 32 bytes";
inline constexpr const char* low_order_key_reason =
    "the recipient public key is not a valid X25519 key";

} // namespace lanternix::seal
