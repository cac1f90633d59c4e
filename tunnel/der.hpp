// The little DER this library needs to repair elliptic-curve private keys written with explicit
// curve parameters: reading and writing one element, recognising P-256, P-384 and P-521 from
// their parameters, and rewriting SEC1 (RFC 5915) and PKCS#8 EC keys into named-curve SEC1.
// Everything else about ASN.1 is left to the key decoder.
#pragma once

#include "tunnel/secret_bytes.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lanternix::tunnel {

using ByteSpan = std::span<const unsigned char>;

struct DerElement {
  unsigned char tag = 0;
  ByteSpan contents;
  ByteSpan rest; // what follows the element
};

// The first element: short lengths below 128, long forms of 1 to 4 bytes; nothing when the
// input is shorter than two bytes or than the length says.
std::optional<DerElement> der_read(ByteSpan bytes);

// One element with the shortest length encoding.
SecretBytes der_tlv(unsigned char tag, ByteSpan contents);

// The contents of the named-curve object identifiers this library recognises.
ByteSpan curve_oid_p256();
ByteSpan curve_oid_p384();
ByteSpan curve_oid_p521();

// The named curve of an EC parameters element: an OID (tag 06) of the three curves, or an
// explicit parameters SEQUENCE (tag 30) recognised by its field prime.
std::optional<ByteSpan> curve_from_params(unsigned char tag, ByteSpan contents);

// A SEC1 ECPrivateKey rewritten with the named curve `curve`, or the one its parameters name;
// nothing for another structure or an unknown curve.
std::optional<SecretBytes> fix_sec1_curve(ByteSpan der, std::optional<ByteSpan> curve);

// The SEC1 named-curve key inside a PKCS#8 EC key written with explicit parameters; nothing for
// a named curve, another algorithm or any other deviation.
std::optional<SecretBytes> fix_pkcs8_ec_curve(ByteSpan der);

// A PEM text of a SEC1 key: "EC PRIVATE KEY" boundaries, padded Base64 in 64-character lines.
SecretText pem_encode_ec(ByteSpan der);

// Two hexadecimal digits per byte; nothing for an odd length or another character.
std::optional<std::vector<unsigned char>> hex_decode(std::string_view text);

} // namespace lanternix::tunnel
