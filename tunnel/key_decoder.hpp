// The key decoder: libssh reads OpenSSH, PEM PKCS#1, SEC1 and PKCS#8 keys (encrypted or not),
// and PuTTY files go through our own reader into the same form. Two guarantees sit on top of
// libssh here: no passphrase prompt ever reaches a terminal (OpenSSL would ask on the console
// when no passphrase is given), and a key that needs a passphrase is reported as such instead of
// as an unreadable key.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace lanternix::tunnel {

struct SshKeyFree {
  void operator()(ssh_key_struct* key) const;
};

// A decoded private key, ready to sign a sign-in.
using PrivateKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

struct DecodeError {
  bool encrypted = false;  // the key needs a passphrase (none was given)
  std::string description; // the decoder's own words, for "cannot read the private key: {}"
};

// Decodes a repaired key text with an optional passphrase (absent or empty: none).
std::expected<PrivateKey, DecodeError>
decode_key_guarded(std::string_view text, std::optional<std::string_view> passphrase);

} // namespace lanternix::tunnel
