/*
 * Checks that a device signature is accepted only with the X25519 public key and message it was
 * made for. The decoded text holds the Ed25519 point in bytes 0 to 31, R in 32 to 63 and s in 64
 * to 95. The helpers decode a good signature, change part of it and encode it again, so the result
 * is still valid Base64 and tests the checks that come after decoding. The last test ties the
 * point to the device's published key.
 */
#include "base/base64.hpp"
#include "seal/device_sign.hpp"
#include "seal/key_text.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace lanternix::seal {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The signature has to decode and hold more than at bytes, as neither is checked here.
std::string with_byte_flipped(const std::string& signature, std::size_t at) {
  auto raw = *b64_decode_any(signature);
  raw[at] ^= 1;
  return base::base64url_encode(raw.data(), raw.size());
}

// An Ed25519 signature of the same message by another key, carrying the device's own point A.
std::string foreign_signature_with_point_of(const std::string& signature,
                                            const std::vector<unsigned char>& message) {
  auto raw = *b64_decode_any(signature);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  std::vector<unsigned char> signed_message = bytes_of(device_sign_label);
  signed_message.insert(signed_message.end(), message.begin(), message.end());
  // Overwrites the 64 bytes of R and s and leaves the point before them. The label is signed ahead
  // of the message so that only the signing key is foreign.
  crypto_sign_detached(raw.data() + 32, nullptr, signed_message.data(), signed_message.size(),
                       sk.data());
  return base::base64url_encode(raw.data(), raw.size());
}

TEST(DeviceSign, OnlyTheDevicesOwnKeySignsForItsPublicKey) {
  const KeyPair device = new_key_pair();
  const KeyPair other = new_key_pair();
  const auto message = bytes_of("ws|member|device|epoch 3");
  const std::string sig = device_signature(device, message);
  struct Case {
    const char* what;
    // A reference, so the key pairs have to outlive the table.
    const PublicKey& key;
    std::vector<unsigned char> message;
    std::string sig;
    bool valid;
  };
  // Bytes 0, 40 and 70 fall in the point, R and s. Cutting 4 of the 128 characters removes 3 bytes
  // and leaves 93 of 96, still valid Base64.
  const Case cases[] = {
      {"as signed", device.public_key, message, sig, true},
      {"a second signature of the same message", device.public_key, message,
       device_signature(device, message), true},
      {"another message", device.public_key, bytes_of("ws|member|device|epoch 4"), sig, false},
      {"checked against another device", other.public_key, message, sig, false},
      {"made by another device", device.public_key, message, device_signature(other, message),
       false},
      {"its point changed", device.public_key, message, with_byte_flipped(sig, 0), false},
      {"its R changed", device.public_key, message, with_byte_flipped(sig, 40), false},
      {"its s changed", device.public_key, message, with_byte_flipped(sig, 70), false},
      {"another key's signature beside the device's point", device.public_key, message,
       foreign_signature_with_point_of(sig, message), false},
      {"cut short", device.public_key, message, sig.substr(0, sig.size() - 4), false},
      {"not Base64", device.public_key, message, "***", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_signature_valid(c.key, c.message, c.sig), c.valid) << c.what;
  }
}

// The signature's point is the device's own Ed25519 point: the X25519 key libsodium makes from
// it is the device's published key, for many keys (half of which have the point's sign bit set).
TEST(DeviceSign, TheSignaturesPointMapsToTheDeviceKey) {
  for (int i = 0; i < 64; ++i) {
    const KeyPair device = new_key_pair();
    const auto raw = *b64_decode_any(device_signature(device, bytes_of("m")));
    PublicKey mapped{};
    // The conversion reads just the first 32 of the decoded bytes, and returns nonzero for a point
    // it refuses.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(mapped.data(), raw.data()), 0);
    EXPECT_EQ(mapped, device.public_key);
    EXPECT_TRUE(device_signature_valid(device.public_key, bytes_of("m"),
                                       device_signature(device, bytes_of("m"))));
  }
}

} // namespace
} // namespace lanternix::seal
