// PuTTY private-key files (PPK versions 2 and 3), which libssh cannot read. The file is checked
// against its MAC, decrypted when it is encrypted (version 2: SHA-1 key derivation; version 3:
// Argon2id, Argon2i or Argon2d), and rebuilt as an unencrypted OpenSSH private key text that the
// ordinary decoder reads. RSA, ECDSA (P-256, P-384, P-521) and Ed25519 keys are supported.
#pragma once

#include "tunnel/key_decoder.hpp"
#include "tunnel/secret_bytes.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace lanternix::tunnel {

// The OpenSSH form of a repaired PuTTY text; DecodeError.encrypted when the file is encrypted
// and no passphrase was given.
std::expected<SecretText, DecodeError> putty_to_openssh(std::string_view text,
                                                        std::optional<std::string_view> passphrase);

} // namespace lanternix::tunnel
