/*
 * Checks the tag by which a recipient knows who granted a sealed key. The granter makes it from
 * its own secret key and the recipient's public key; the recipient checks it with the opposite
 * halves, which X25519 brings to the same shared secret. The table then changes one input at a
 * time: granter, recipient, context, sealed bytes or tag.
 */
#include "hex.hpp"
#include "seal/contexts.hpp"
#include "seal/grant_auth.hpp"
#include "seal/key_text.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

const KeyPair alice = key_pair_from_secret(alice_secret);
const KeyPair bob = key_pair_from_secret(bob_secret);
const std::string context = grant_context("ws-1", "obj-9", "read", 3);

// 105 bytes is the size of a sealed 32-byte key: 1 version, 32 ephemeral key, 24 nonce, 32
// ciphertext and 16 tag.
std::vector<unsigned char> sealed_bytes() {
  const auto bytes = counting<105>(0x60);
  return {bytes.begin(), bytes.end()};
}

// Gives an empty text when no tag can be made, so a failure shows up as a mismatch in the fixed
// vector.
std::string tag_text(const KeyPair& granter, const PublicKey& recipient) {
  auto tag = grant_auth_tag(granter, recipient, context, sealed_bytes());
  return tag ? b64url_encode_key(KeyView(*tag)) : std::string();
}

std::string standard_alphabet(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  return text;
}

TEST(GrantAuth, FixedVector) {
  // Computed with Python's cryptography package (X25519, HKDF-SHA-256, HMAC-SHA-256).
  EXPECT_EQ(tag_text(alice, bob.public_key), "vn6KlEU6jAJF28AUQ8CLtli0FBw6gGNF6r3hw3yv4M8");
}

TEST(GrantAuth, OnlyTheGranterForThisRecipientContextAndSealMakesIt) {
  const std::string tag = tag_text(alice, bob.public_key);
  const KeyPair mallory = new_key_pair();
  auto changed = sealed_bytes();
  changed[50] ^= 1;
  struct Case {
    const char* what;
    const KeyPair& recipient;
    const PublicKey& granter;
    std::string context;
    std::vector<unsigned char> sealed;
    std::string tag;
    bool valid;
  };
  // A 32-byte tag takes 43 characters; the 42 kept for the short tag carry 252 bits, too few for
  // 32 bytes.
  const Case cases[] = {
      {"as made", bob, alice.public_key, context, sealed_bytes(), tag, true},
      {"standard alphabet", bob, alice.public_key, context, sealed_bytes(), standard_alphabet(tag),
       true},
      {"another granter claimed", bob, mallory.public_key, context, sealed_bytes(), tag, false},
      {"made by another key", bob, alice.public_key, context, sealed_bytes(),
       tag_text(mallory, bob.public_key), false},
      {"another recipient", mallory, alice.public_key, context, sealed_bytes(), tag, false},
      {"another context", bob, alice.public_key, grant_context("ws-1", "obj-9", "read", 4),
       sealed_bytes(), tag, false},
      {"other sealed bytes", bob, alice.public_key, context, changed, tag, false},
      {"no tag", bob, alice.public_key, context, sealed_bytes(), "", false},
      {"short tag", bob, alice.public_key, context, sealed_bytes(), tag.substr(0, 42), false},
      {"low-order granter", bob, PublicKey{}, context, sealed_bytes(), tag, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grant_auth_valid(c.recipient, c.granter, c.context, c.sealed, c.tag), c.valid)
        << c.what;
  }
  // The granting side refuses a low-order key too, by returning no tag.
  EXPECT_FALSE(grant_auth_tag(alice, PublicKey{}, context, sealed_bytes()));
}

} // namespace
} // namespace lanternix::seal
