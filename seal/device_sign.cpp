/*
 * Signs messages with a device's X25519 secret and checks such signatures against its X25519
 * public key. Signing turns the secret into an Ed25519 scalar, computes its point and builds an
 * ordinary Ed25519 signature over the label and the message by hand. Checking first ties the
 * carried point to the expected key, then leaves the signature itself to libsodium, so the hash
 * order used in signing has to match standard Ed25519.
 */
#include "seal/device_sign.hpp"

#include "base/base64.hpp"
#include "seal/key_text.hpp"
#include "seal/primitives.hpp"

#include <algorithm>
#include <array>
#include <sodium.h>
#include <vector>

namespace lanternix::seal {

namespace {

using Scalar = std::array<unsigned char, crypto_core_ed25519_SCALARBYTES>;

// a mod L of the X25519 secret as X25519 clamps it.
Scalar device_scalar(KeyView secret) {
  // The reduction reads 64 bytes, so the 32-byte secret sits in the low half and the rest stays
  // zero. Clamping clears the low three bits and the top bit and sets bit 254: a last byte of 0x00
  // becomes 0x40, and 0xFF becomes 0x7F. Reducing mod L keeps the same public point, because the
  // base point has order L.
  std::array<unsigned char, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  std::copy(secret.begin(), secret.end(), wide.begin());
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  Scalar reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  detail::wipe(wide);
  return reduced;
}

// SHA-512 over the parts, reduced mod L.
Scalar hashed_scalar(std::initializer_list<ByteView> parts) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  for (ByteView part : parts) {
    crypto_hash_sha512_update(&state, part.data(), part.size());
  }
  std::array<unsigned char, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  Scalar reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), digest.data());
  detail::wipe(digest);
  sodium_memzero(&state, sizeof state);
  return reduced;
}

ByteView label_bytes() {
  return ByteView(reinterpret_cast<const unsigned char*>(device_sign_label.data()),
                  device_sign_label.size());
}

constexpr std::size_t point_size = crypto_core_ed25519_BYTES;
// 32 + 64 = 96 bytes: A at offset 0, R at 32 and s at 64.
constexpr std::size_t signature_size = point_size + crypto_sign_BYTES;

} // namespace

std::string device_signature(const KeyPair& device, ByteView message) {
  Scalar a = device_scalar(device.secret_key.view());
  std::array<unsigned char, point_size> point{};
  // A valid X25519 secret never clamps to a multiple of L, so the point is never the identity.
  (void)crypto_scalarmult_ed25519_base_noclamp(point.data(), a.data());
  std::array<unsigned char, 32> fresh{};
  detail::random_fill(fresh);
  // Two messages signed with the same r would reveal the secret scalar. Hashing the scalar and the
  // message in with the random bytes keeps r distinct between messages even if the random bytes
  // repeat.
  Scalar r = hashed_scalar({label_bytes(), fresh, a, message});
  std::array<unsigned char, signature_size> out{};
  std::copy(point.begin(), point.end(), out.begin());
  unsigned char* big_r = out.data() + point_size;
  (void)crypto_scalarmult_ed25519_base_noclamp(big_r, r.data());
  // Standard Ed25519 hashes R, then A, then the message, here the label followed by the caller's
  // bytes. Another order would make the verifier reject the signature. This value needs no wiping,
  // since anyone holding the signature and the message can compute it.
  const Scalar h = hashed_scalar({ByteView(big_r, point_size), point, label_bytes(), message});
  Scalar ha{};
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  // Writes s = r + h·a mod L into the last 32 bytes.
  crypto_core_ed25519_scalar_add(out.data() + 2 * point_size, r.data(), ha.data());
  // s is public, so r or h·a alone would be enough to work out a; all three are cleared.
  detail::wipe(a);
  detail::wipe(r);
  detail::wipe(ha);
  return base::base64url_encode(out.data(), out.size());
}

bool device_signature_valid(const PublicKey& device_key, ByteView message,
                            std::string_view signature_text) {
  auto bytes = b64_decode_any(signature_text);
  if (!bytes || bytes->size() != signature_size) {
    return false;
  }
  const unsigned char* point = bytes->data();
  PublicKey mapped{};
  // The mapping drops the sign of the point, so A and -A both pass here; the verification below
  // then uses the exact point the signature carries. Without this comparison, a signature made
  // under any key pair would be accepted.
  if (crypto_sign_ed25519_pk_to_curve25519(mapped.data(), point) != 0 ||
      sodium_memcmp(mapped.data(), device_key.data(), mapped.size()) != 0) {
    return false;
  }
  // The two calls return separate views of the same static label, so the iterators form one valid
  // range.
  std::vector<unsigned char> signed_message(label_bytes().begin(), label_bytes().end());
  signed_message.insert(signed_message.end(), message.begin(), message.end());
  return crypto_sign_verify_detached(bytes->data() + point_size, signed_message.data(),
                                     signed_message.size(), point) == 0;
}

} // namespace lanternix::seal
