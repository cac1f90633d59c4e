/*
 * Seals bytes under a symmetric key and opens them again. seal_sym draws the nonce and leaves the
 * layout to seal_sym_with_nonce; open_sym reads that layout back in the same order. The context is
 * authenticated but not stored, so the opener must supply the same one.
 */
#include "seal/sym_envelope.hpp"

#include "seal/contexts.hpp"
#include "seal/primitives.hpp"
#include "seal/seal_detail.hpp"

#include <algorithm>

namespace lanternix::seal {

std::vector<unsigned char> seal_aad(std::string_view label, std::string_view context) {
  // Nothing marks where the label ends: "ab" with "c" gives the same bytes as "a" with "bc".
  std::vector<unsigned char> aad(label.begin(), label.end());
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

std::vector<unsigned char> seal_sym(KeyView key, ByteView plaintext, std::string_view context) {
  detail::Nonce nonce{};
  detail::random_fill(nonce);
  return detail::seal_sym_with_nonce(key, nonce, plaintext, context);
}

SealResult<std::vector<unsigned char>> open_sym(KeyView key, ByteView envelope,
                                                std::string_view context) {
  if (envelope.empty()) {
    return std::unexpected(SealError::malformed());
  }
  if (envelope[0] != envelope_version) {
    return std::unexpected(SealError::unsupported_version(envelope[0]));
  }
  // The minimum is 1 + 24 + 16 = 41 bytes, which is an envelope of an empty plaintext. The
  // fixed-size nonce subspan below relies on this check.
  if (envelope.size() < sym_overhead) {
    return std::unexpected(SealError::malformed());
  }
  auto nonce = envelope.subspan<1, nonce_size>();
  auto plain = detail::aead_decrypt(key, nonce, seal_aad(sym_label, context),
                                    envelope.subspan(1 + nonce_size));
  if (!plain) {
    return std::unexpected(SealError::decryption_failed());
  }
  return std::move(*plain);
}

namespace detail {

std::vector<unsigned char> seal_sym_with_nonce(KeyView key, const Nonce& nonce, ByteView plaintext,
                                               std::string_view context) {
  std::vector<unsigned char> out(sym_overhead + plaintext.size());
  out[0] = envelope_version;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  aead_encrypt(key, nonce, seal_aad(sym_label, context), plaintext, out.data() + 1 + nonce_size);
  return out;
}

} // namespace detail

} // namespace lanternix::seal
