// ECDSA P-256 with SHA-256 as JSON Web Signatures use it: the signature is the fixed 64-byte r||s
// form, not DER.
#pragma once

#include "base/base64.hpp"

#include <string_view>

namespace lanternix::core {

// `point` is the 65-byte uncompressed public point (0x04, x, y). False for a point off the curve,
// a signature that is not 64 bytes, a zero or out-of-range r or s, or a wrong signature.
bool es256_verify(const base::Bytes& point, const base::Bytes& signature, std::string_view signed_text);

} // namespace lanternix::core
