// The 12-digit fingerprint of a P-256 public key, as people compare it: on the computer for the
// host's key and for a tablet asking to pair, on the tablet for its own key.
//
// SHA-256 over the fingerprint label and the key's base64url text; the first 8 bytes of the
// digest, big-endian, modulo 10^12, written with leading zeros. The shown form groups the digits
// by four ("0123 4567 8901").
#pragma once

#include "remote/p256.hpp"

#include <string>

namespace lanternix::remote {

std::string key_fingerprint_digits(const PublicKeyBytes& key);
std::string key_fingerprint_text(const PublicKeyBytes& key);

} // namespace lanternix::remote
