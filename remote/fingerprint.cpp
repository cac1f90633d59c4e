/*
 * Hashes a public key's text form under its own label and cuts from the digest a code that people
 * can compare.
 */
#include "remote/fingerprint.hpp"

#include "remote/b64url.hpp"
#include "remote/digits.hpp"
#include "remote/labels.hpp"
#include "seal/primitives.hpp"

namespace lanternix::remote {

std::string key_fingerprint_digits(const PublicKeyBytes& key) {
  const std::string text = b64url(key);
  const auto digest =
      seal::detail::sha256({seal::text_bytes(fingerprint_label), seal::text_bytes(text)});
  // Eight bytes span far more than 10^12 values, so the reduction hardly favours any code.
  return leading_digits(digest, 8, 12);
}

std::string key_fingerprint_text(const PublicKeyBytes& key) {
  const std::string digits = key_fingerprint_digits(key);
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

} // namespace lanternix::remote
