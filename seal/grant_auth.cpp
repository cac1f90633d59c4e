/*
 * Computes and checks the tag that shows which device made a key grant. Both directions derive one
 * HMAC key from the X25519 secret the two devices share, then run it over the same length-prefixed
 * message. The granter uses its own secret with the recipient's public key and the recipient does
 * the reverse, so tags agree only if both name the granter and the recipient in the same roles.
 */
#include "seal/grant_auth.hpp"

#include "seal/contexts.hpp"
#include "seal/primitives.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace lanternix::seal {

namespace {

void append_field(std::vector<unsigned char>& out, ByteView field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  // Emits the length from its highest byte down, so a 300-byte field starts 00 00 01 2C. The
  // prefix keeps bytes from moving between the context and the sealed envelope unnoticed.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(n >> shift));
  }
  out.insert(out.end(), field.begin(), field.end());
}

// The HMAC keyed for the pair (granter, recipient) from their X25519 shared secret.
std::optional<HmacSha256> pair_mac(KeyView own_secret, const PublicKey& other,
                                   const PublicKey& granter, const PublicKey& recipient) {
  SecretKey shared;
  // A failed exchange ends here, so no MAC key is derived from an unusable shared secret.
  if (!detail::x25519(own_secret, other, shared)) {
    return std::nullopt;
  }
  std::array<unsigned char, 2 * key_size> salt{};
  // The salt order follows the roles and not whose secret is at hand. The shared secret is the
  // same in both directions, so this order is what separates a grant from A to B from one from B
  // to A.
  std::copy(granter.begin(), granter.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + key_size);
  const SecretKey key = detail::hkdf_sha256(salt, shared, text_bytes(grant_auth_label));
  return HmacSha256(key);
}

// Finishes the MAC it is given, so each tag needs a fresh one from pair_mac.
Tag finish_grant_tag(HmacSha256& mac, const PublicKey& recipient, std::string_view context,
                     ByteView sealed) {
  std::vector<unsigned char> message;
  append_field(message, text_bytes(context));
  append_field(message, recipient);
  append_field(message, sealed);
  mac.update(message);
  return mac.finish();
}

} // namespace

std::optional<Tag> grant_auth_tag(const KeyPair& granter, const PublicKey& recipient,
                                  std::string_view context, ByteView sealed) {
  auto mac = pair_mac(granter.secret_key, recipient, granter.public_key, recipient);
  if (!mac) {
    return std::nullopt;
  }
  return finish_grant_tag(*mac, recipient, context, sealed);
}

bool grant_auth_valid(const KeyPair& recipient, const PublicKey& granter, std::string_view context,
                      ByteView sealed, std::string_view tag_text) {
  auto mac = pair_mac(recipient.secret_key, granter, granter, recipient.public_key);
  // The null check comes first, so a granter key that fails the exchange yields false and the
  // empty optional is never dereferenced.
  return mac &&
         tag_matches(tag_text, finish_grant_tag(*mac, recipient.public_key, context, sealed));
}

} // namespace lanternix::seal
