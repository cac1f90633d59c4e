// OpenSSL's legacy PEM encryption of EC keys ("Proc-Type: 4,ENCRYPTED" and "DEK-Info" headers
// on an "EC PRIVATE KEY" block), which libssh cannot decrypt: EVP_BytesToKey with MD5 and one
// round, then AES-CBC. Only the AES ciphers are read; older ciphers get a re-encryption hint.
#pragma once

#include "tunnel/key_text.hpp"
#include "tunnel/secret_bytes.hpp"
#include "tunnel/tunnel_error.hpp"

#include <expected>
#include <string_view>

namespace lanternix::tunnel {

// Whether the block carries the legacy encryption headers.
bool is_legacy_encrypted(const PemBlock& block);

// The decrypted key as named-curve SEC1 DER, or the Auth error for the user.
std::expected<SecretBytes, TunnelError> decrypt_legacy_ec(const PemBlock& block,
                                                          std::string_view passphrase);

} // namespace lanternix::tunnel
