/*
 * Checks the envelope that seals bytes to an X25519 public key. Its layout is a version byte 0x01,
 * the 32-byte ephemeral public key, a 24-byte nonce, then the ciphertext with its 16-byte tag, so
 * it is 73 bytes longer than the plaintext. The envelope key is derived from the shared secret and
 * both public keys, and the context is authenticated with the data. Tests with fixed bytes use
 * sealed_grant, which sets the ephemeral secret and nonce; the others seal with fresh ones.
 */
#include "hex.hpp"
#include "seal/contexts.hpp"
#include "seal/primitives.hpp"
#include "seal/seal_detail.hpp"
#include "seal/sealed_envelope.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

// One text covers a wrong key, a wrong context and changed bytes, so a caller can't tell them
// apart.
const std::string failed = "decryption failed: wrong key, wrong context, or the data was modified";
const std::string low_order = "invalid key: the recipient public key is not a valid X25519 key";

// alice_secret plays the ephemeral key and bob the recipient. With the nonce fixed too, each call
// gives the same 105 bytes.
std::vector<unsigned char> sealed_grant() {
  std::vector<unsigned char> key(32, 0x11);
  return *detail::seal_to_public_key_with(alice_secret, nonce,
                                          key_pair_from_secret(bob_secret).public_key, key,
                                          grant_context("ws-1", "obj-9", "read", 3));
}

// Points of small order on Curve25519 (and non-canonical encodings of them).
const std::vector<PublicKey> low_order_points = {
    PublicKey{},
    array_from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000"),
    array_from_hex<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    array_from_hex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
};

TEST(SealedEnvelope, FixedVectors) {
  // Computed by reference_vectors.py, an independent implementation.
  auto alice = key_pair_from_secret(alice_secret);
  auto bob = key_pair_from_secret(bob_secret);
  // The shared secret of the two RFC 7748 key pairs, given directly so that the key derivation is
  // tested apart from X25519.
  SecretKey shared(
      array_from_hex<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(to_hex(sealed_key_derive(shared, alice.public_key, bob.public_key).view()),
            "9d0e99d819c7ddc7563cafac0bec79b05c292a354d73b0247e2ef150e56f2ad8");

  auto sealed = sealed_grant();
  // 1 + 32 + 24 + 32 + 16 bytes for a 32-byte key.
  ASSERT_EQ(sealed.size(), 105u);
  EXPECT_EQ(to_hex(sealed), "01"
                            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
                            "404142434445464748494a4b4c4d4e4f5051525354555657"
                            "e334310254c40461fb3eed65c8ebd60ca47a85f5ef0f715b212d125b17870c98"
                            "4b99adf5847f37001d9492056a8c596f");
  auto opened = open_with_key_pair(bob, sealed, grant_context("ws-1", "obj-9", "read", 3));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, std::vector<unsigned char>(32, 0x11));
}

TEST(SealedEnvelope, RoundTripsToAFreshEphemeralKey) {
  auto device = new_key_pair();
  auto first = seal_to_public_key(device.public_key, text_bytes("k"), "ctx");
  auto second = seal_to_public_key(device.public_key, text_bytes("k"), "ctx");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 74u);
  // Bytes 1 to 32 are the ephemeral public key; equal ones would mean the key was reused between
  // seals.
  EXPECT_NE(std::vector(first->begin() + 1, first->begin() + 33),
            std::vector(second->begin() + 1, second->begin() + 33));
  for (const auto& sealed : {*first, *second}) {
    auto opened = open_with_key_pair(device, sealed, "ctx");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "k");
  }
  auto empty = seal_to_public_key(device.public_key, {}, "ctx");
  ASSERT_TRUE(empty);
  // An empty plaintext still carries the full 73 bytes and has to open, so 73 is the least valid
  // length.
  EXPECT_EQ(empty->size(), 73u);
  EXPECT_TRUE(open_with_key_pair(device, *empty, "ctx"));
}

TEST(SealedEnvelope, ShortOrForeignInputFailsInOrder) {
  auto bob = key_pair_from_secret(bob_secret);
  // One byte below the least length, with the right version, so only the length can be at fault.
  std::vector<unsigned char> short72(72, 0);
  short72[0] = 0x01;
  std::vector<unsigned char> wrong73 = sealed_grant();
  // Cut to exactly 73 bytes, it passes the length check with 16 bytes after the nonce and fails
  // only at decryption.
  wrong73.resize(73);
  struct Case {
    std::vector<unsigned char> input;
    std::string text;
  };
  // The single byte 0x02 reports its version, not its length, so the version is looked at first;
  // empty input has none and is malformed.
  const std::vector<Case> cases = {
      {{}, "malformed encrypted data"},
      {{0x02}, "unsupported format version 2"},
      {{0x01}, "malformed encrypted data"},
      {short72, "malformed encrypted data"},
      {wrong73, failed},
  };
  for (const auto& c : cases) {
    auto opened = open_with_key_pair(bob, c.input, "ctx");
    ASSERT_FALSE(opened) << to_hex(c.input);
    EXPECT_EQ(opened.error().text(), c.text) << to_hex(c.input);
  }
}

TEST(SealedEnvelope, OpensOnlyWithItsKeyPairContextAndBytes) {
  auto bob = key_pair_from_secret(bob_secret);
  auto context = grant_context("ws-1", "obj-9", "read", 3);
  auto sealed = sealed_grant();

  EXPECT_EQ(open_with_key_pair(new_key_pair(), sealed, context).error().text(), failed);
  EXPECT_EQ(
      open_with_key_pair(bob, sealed, grant_context("ws-1", "obj-9", "write", 3)).error().text(),
      failed);
  EXPECT_EQ(
      open_with_key_pair(bob, sealed, grant_context("ws-1", "obj-9", "read", 4)).error().text(),
      failed);
  // A key pair whose public half does not belong to its secret derives another envelope key.
  KeyPair mismatched{bob.secret_key, new_key_pair().public_key};
  EXPECT_EQ(open_with_key_pair(mismatched, sealed, context).error().text(), failed);

  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    // Flips the lowest bit of each byte in turn. In byte 0 this turns version 1 into 0, which is
    // reported as such; anywhere else the authentication fails.
    changed[i] ^= 0x01;
    auto opened = open_with_key_pair(bob, changed, context);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().text(), i == 0 ? "unsupported format version 0" : failed) << i;
  }
}

TEST(SealedEnvelope, LowOrderKeysAreRefused) {
  for (const auto& point : low_order_points) {
    auto sealed = seal_to_public_key(point, text_bytes("k"), "ctx");
    ASSERT_FALSE(sealed) << to_hex(point);
    EXPECT_EQ(sealed.error().text(), low_order);
    EXPECT_EQ(sealed.error(), SealError::invalid_key(low_order_key_reason));

    // An envelope whose ephemeral key is such a point does not open.
    auto envelope = sealed_grant();
    // Replaces the ephemeral public key, which starts right after the version byte.
    std::copy(point.begin(), point.end(), envelope.begin() + 1);
    auto opened = open_with_key_pair(key_pair_from_secret(bob_secret), envelope, "ctx");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), failed);
  }
}

TEST(SealedEnvelope, NeverOpensAsTheOtherEnvelope) {
  // Same key material both ways: the labels in the associated data keep the formats apart.
  auto bob = key_pair_from_secret(bob_secret);
  auto alice = key_pair_from_secret(alice_secret);
  auto sealed = sealed_grant();
  auto context = grant_context("ws-1", "obj-9", "read", 3);
  SecretKey shared;
  ASSERT_TRUE(detail::x25519(bob.secret_key, alice.public_key, shared));
  // X25519 gives bob's secret with alice's public key the same result as the reverse, so this is
  // the very key that sealed_grant used.
  SecretKey envelope_key = sealed_key_derive(shared, alice.public_key, bob.public_key);
  // Starting at 32 keeps the last byte of the ephemeral key as a slot for the version byte. What
  // follows is nonce, ciphertext and tag, the layout of the symmetric envelope.
  auto as_sym = std::vector(sealed.begin() + 32, sealed.end());
  as_sym[0] = 0x01;
  EXPECT_EQ(open_sym(envelope_key, as_sym, context).error().text(), failed);

  auto sym = detail::seal_sym_with_nonce(envelope_key, nonce, text_bytes("k"), context);
  // The reverse: version and ephemeral key go in front of the symmetric envelope without its own
  // version byte. The result is 1 + 32 + 24 + 1 + 16 = 74 bytes, long enough to reach decryption.
  std::vector<unsigned char> as_sealed{0x01};
  as_sealed.insert(as_sealed.end(), alice.public_key.begin(), alice.public_key.end());
  as_sealed.insert(as_sealed.end(), sym.begin() + 1, sym.end());
  EXPECT_EQ(open_with_key_pair(bob, as_sealed, context).error().text(), failed);
}

} // namespace
} // namespace lanternix::seal
