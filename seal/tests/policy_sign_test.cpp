/*
 * Checks policy signatures made with an Ed25519 key derived from the master key. The same master
 * gives the same signing key, so the public key can be pinned along with a signature. What is
 * signed is the policy MAC message, which carries the workspace id and epoch beside the document;
 * a signature for epoch 2 therefore fails for epoch 3.
 */
#include "seal/key_text.hpp"
#include "seal/macs.hpp"
#include "seal/policy_sign.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

const std::string doc = R"({"members":{},"roles":{}})";

std::vector<unsigned char> message(std::uint64_t epoch) {
  return policy_mac_message("ws1", epoch, text_bytes(doc));
}

TEST(PolicySign, FixedVector) {
  // Computed with Python's cryptography package (HKDF-SHA-256, Ed25519).
  const std::array<unsigned char, 32> master{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                             9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  PolicySigningKey key;
  // Fills the key passed in, which has to be done before it signs or its public half is read.
  derive_policy_signing_key(master, key);
  EXPECT_EQ(b64url_encode_key(key.public_key), "hH7Qlha5Iqa3TEz9Evb_Td8yAfPeR1OhvSkyhZFS1is");
  // Ed25519 signing uses no randomness, so the whole signature can be compared with a fixed text.
  EXPECT_EQ(policy_signature(key, message(2)),
            "UfjZvJeufDBZ6zfdvBGiVsAx-rmroG4HkaDoGK85euB4y9mLKKvMfeRySJI1_ycSQQE53ohctmJVy4vwxbdzBg");
}

TEST(PolicySign, OnlyTheMastersKeySignsThisMessage) {
  PolicySigningKey key;
  derive_policy_signing_key(SecretKey::random(), key);
  PolicySigningKey other;
  derive_policy_signing_key(SecretKey::random(), other);
  const std::string sig = policy_signature(key, message(2));
  std::string standard = sig;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  struct Case {
    const char* what;
    const PublicKey& key;
    std::vector<unsigned char> message;
    std::string sig;
    bool valid;
  };
  // A 64-byte signature takes 86 characters. The first 80 decode cleanly to 60 bytes, so the cut
  // one fails for its length and not as bad Base64.
  const Case cases[] = {
      {"as signed", key.public_key, message(2), sig, true},
      {"standard alphabet", key.public_key, message(2), standard, true},
      {"another epoch", key.public_key, message(3), sig, false},
      {"another key", other.public_key, message(2), sig, false},
      {"signed by another key", key.public_key, message(2), policy_signature(other, message(2)),
       false},
      {"cut short", key.public_key, message(2), sig.substr(0, 80), false},
      {"no signature", key.public_key, message(2), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_signature_valid(c.key, c.message, c.sig), c.valid) << c.what;
  }
}

} // namespace
} // namespace lanternix::seal
