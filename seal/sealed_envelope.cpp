/*
 * Seals bytes to an X25519 public key and opens them again. Sealing combines a one-time secret
 * with the recipient's public key; opening reaches the same shared secret from the recipient's
 * secret and the ephemeral public key stored in the envelope. Both directions use
 * sealed_key_derive and seal_aad, so changing either makes existing envelopes impossible to open.
 */
#include "seal/sealed_envelope.hpp"

#include "seal/contexts.hpp"
#include "seal/primitives.hpp"
#include "seal/seal_detail.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>

namespace lanternix::seal {

namespace {

// With 32-byte keys the nonce starts at 1 + 32 = 33 and the ciphertext at 33 + 24 = 57.
constexpr std::size_t nonce_offset = 1 + key_size;
constexpr std::size_t cipher_offset = nonce_offset + nonce_size;

} // namespace

SecretKey sealed_key_derive(KeyView shared, const PublicKey& ephemeral_public,
                            const PublicKey& recipient_public) {
  std::array<unsigned char, 2 * key_size> salt{};
  // Both sides must put the ephemeral key first; the other order would give a different key and
  // the tag would not verify.
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + key_size);
  return detail::hkdf_sha256(salt, shared, text_bytes(seal_label));
}

SealResult<std::vector<unsigned char>>
seal_to_public_key(const PublicKey& recipient, ByteView plaintext, std::string_view context) {
  SecretKey ephemeral = SecretKey::random();
  detail::Nonce nonce{};
  detail::random_fill(nonce);
  return detail::seal_to_public_key_with(ephemeral, nonce, recipient, plaintext, context);
}

SealResult<std::vector<unsigned char>>
open_with_key_pair(const KeyPair& recipient, ByteView envelope, std::string_view context) {
  if (envelope.empty()) {
    return std::unexpected(SealError::malformed());
  }
  // The version is judged before the length, so a single foreign byte gives unsupported_version,
  // while a lone 0x01 goes on to be malformed.
  if (envelope[0] != envelope_version) {
    return std::unexpected(SealError::unsupported_version(envelope[0]));
  }
  if (envelope.size() < sealed_overhead) {
    return std::unexpected(SealError::malformed());
  }
  PublicKey ephemeral{};
  std::copy_n(envelope.begin() + 1, key_size, ephemeral.begin());
  SecretKey shared;
  // A low-order key here came out of the envelope, so it counts as a failed decryption; when
  // sealing, it is the caller's recipient key and gives invalid_key.
  if (!detail::x25519(recipient.secret_key, ephemeral, shared)) {
    return std::unexpected(SealError::decryption_failed());
  }
  // The public half is taken from the pair as given. If it does not belong to the secret half, the
  // derived key differs and opening fails.
  SecretKey key = sealed_key_derive(shared, ephemeral, recipient.public_key);
  auto plain = detail::aead_decrypt(key, envelope.subspan<nonce_offset, nonce_size>(),
                                    seal_aad(seal_label, context), envelope.subspan(cipher_offset));
  if (!plain) {
    return std::unexpected(SealError::decryption_failed());
  }
  return std::move(*plain);
}

namespace detail {

SealResult<std::vector<unsigned char>>
seal_to_public_key_with(KeyView ephemeral_secret, const Nonce& nonce, const PublicKey& recipient,
                        ByteView plaintext, std::string_view context) {
  SecretKey shared;
  if (!x25519(ephemeral_secret, recipient, shared)) {
    return std::unexpected(SealError::invalid_key(low_order_key_reason));
  }
  PublicKey ephemeral_public = x25519_base(ephemeral_secret);
  SecretKey key = sealed_key_derive(shared, ephemeral_public, recipient);
  std::vector<unsigned char> out(sealed_overhead + plaintext.size());
  out[0] = envelope_version;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin() + 1);
  std::copy(nonce.begin(), nonce.end(), out.begin() + nonce_offset);
  aead_encrypt(key, nonce, seal_aad(seal_label, context), plaintext, out.data() + cipher_offset);
  return out;
}

} // namespace detail

} // namespace lanternix::seal
