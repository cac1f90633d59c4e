/*
 * Derives the pairing values by hashing a label, both public keys and the nonces, and for the
 * proof also a Diffie-Hellman secret. Each value has its own label and field order, and both sides
 * must use the same order to agree.
 */
#include "remote/pairing_code.hpp"

#include "remote/digits.hpp"
#include "remote/labels.hpp"
#include "seal/primitives.hpp"

#include <algorithm>

namespace lanternix::remote {

Commitment pairing_commitment(const PublicKeyBytes& host_key, const PublicKeyBytes& tablet_key,
                              const PairingNonce& host_nonce) {
  return seal::detail::sha256(
      {seal::text_bytes(commitment_label), host_key, tablet_key, host_nonce});
}

std::string pairing_code(const PublicKeyBytes& tablet_key, const PublicKeyBytes& host_key,
                         const PairingNonce& tablet_nonce, const PairingNonce& host_nonce) {
  const auto digest = seal::detail::sha256(
      {seal::text_bytes(code_label), tablet_key, host_key, tablet_nonce, host_nonce});
  // For example, leading bytes 00 0F 42 47 are 1000007, which gives the code "000007".
  return leading_digits(digest, 4, 6);
}

std::expected<PairingProof, std::string> pairing_proof(const SecretKey& own,
                                                       const PublicKeyBytes& peer,
                                                       const PairingTranscript& transcript) {
  auto shared = ecdh_shared_secret(own, peer);
  if (!shared) {
    return std::unexpected(shared.error());
  }
  // The salt holds no secret; it ties the proof to this exchange, so one differing key, nonce or
  // code digit yields another proof. Secrecy comes from the shared value alone.
  const auto salt = seal::detail::sha256(
      {seal::text_bytes(pair_ok_label), transcript.tablet_key, transcript.host_key,
       transcript.tablet_nonce, transcript.host_nonce, seal::text_bytes(transcript.code)});
  const SecretKey derived =
      seal::detail::hkdf_sha256(salt, *shared, seal::text_bytes(pair_ok_label));
  PairingProof proof{};
  std::copy_n(derived.data(), proof.size(), proof.begin());
  return proof;
}

} // namespace lanternix::remote
