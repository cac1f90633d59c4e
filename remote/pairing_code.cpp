#include "remote/pairing_code.hpp"

#include "remote/digits.hpp"
#include "remote/labels.hpp"
#include "seal/primitives.hpp"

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
  return leading_digits(digest, 4, 6);
}

} // namespace lanternix::remote
