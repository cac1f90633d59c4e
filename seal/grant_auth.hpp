// The authenticator of a key grant: proof, to the recipient device, that the grant was made by
// the device holding a given long-term X25519 identity key, for exactly this context, this
// recipient key and these sealed bytes.
//
// The sealed envelope alone is anonymous (its ephemeral key can be anyone's), so whoever stores
// grants could plant one. The authenticator is HMAC-SHA-256 under a key both devices can derive
// and nobody else can: HKDF-SHA-256 of X25519(granter secret, recipient public) =
// X25519(recipient secret, granter public), salt = granter public key then recipient public key,
// info = `grant_auth_label`. Its message is three length-prefixed fields (unsigned 32-bit
// big-endian length, then the bytes): the grant context, the recipient's 32 key bytes and the
// sealed envelope. A recipient checks it against granter keys it pinned itself.
#pragma once

#include "seal/keys.hpp"
#include "seal/macs.hpp"

#include <optional>
#include <string_view>

namespace lanternix::seal {

// None when the recipient key is a low-order point.
std::optional<Tag> grant_auth_tag(const KeyPair& granter, const PublicKey& recipient,
                                  std::string_view context, ByteView sealed);

// The tag text (either Base64 alphabet) is the authenticator the granter's key makes for this
// recipient key pair; compared in constant time.
bool grant_auth_valid(const KeyPair& recipient, const PublicKey& granter, std::string_view context,
                      ByteView sealed, std::string_view tag_text);

} // namespace lanternix::seal
