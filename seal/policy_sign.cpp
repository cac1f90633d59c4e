/*
 * Derives an Ed25519 key pair from the master key through HKDF, signs messages with it and checks
 * such signatures. The derivation takes no random input, so one master key gives the same pair
 * each time, and checking needs only the public half.
 */
#include "seal/policy_sign.hpp"

#include "base/base64.hpp"
#include "seal/contexts.hpp"
#include "seal/key_text.hpp"
#include "seal/primitives.hpp"

#include <sodium.h>

namespace lanternix::seal {

PolicySigningKey::~PolicySigningKey() {
  sodium_memzero(secret.data(), secret.size());
}

void derive_policy_signing_key(KeyView master_key, PolicySigningKey& out) {
  const SecretKey seed = detail::hkdf_sha256({}, master_key, text_bytes(policy_sign_label));
  crypto_sign_seed_keypair(out.public_key.data(), out.secret.data(), seed.data());
}

std::string policy_signature(const PolicySigningKey& key, ByteView message) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       key.secret.data());
  return base::base64url_encode(signature.data(), signature.size());
}

bool policy_signature_valid(const PublicKey& verify_key, ByteView message,
                            std::string_view signature_text) {
  auto signature = b64_decode_any(signature_text);
  // The length is compared first because the verify call reads 64 bytes from the pointer without
  // being told the buffer's size.
  return signature && signature->size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                     verify_key.data()) == 0;
}

} // namespace lanternix::seal
