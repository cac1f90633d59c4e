// The primitives against their published vectors, so the envelope vectors rest on known ground.
#include "hex.hpp"
#include "seal/primitives.hpp"

#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

// Encrypts the published plaintext, compares ciphertext and tag as one string, then opens the
// result again.
TEST(Primitives, XChaCha20Poly1305MatchesTheDraftStandardVector) {
  // draft-irtf-cfrg-xchacha-03, A.3.1.
  auto key = counting<32>(0x80);
  // Hides the shared nonce of the same name from hex.hpp; both hold the bytes 0x40 to 0x57.
  auto nonce = counting<24>(0x40);
  auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you "
                               "only one tip for the future, sunscreen would be it.";
  std::string expected = "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
                         "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
                         "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
                         "21f9664c97637da9768812f615c68b13b52e"
                         "c0875924c1c7987947deafd8780acf49";
  // The caller has to provide room for the ciphertext and the 16-byte tag, as aead_encrypt gets
  // only a pointer: 114 + 16 = 130 bytes here.
  std::vector<unsigned char> out(plaintext.size() + 16);
  detail::aead_encrypt(key, nonce, aad, text_bytes(plaintext), out.data());
  EXPECT_EQ(to_hex(out), expected);

  auto opened = detail::aead_decrypt(key, nonce, aad, out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
  // The last byte belongs to the tag, so the ciphertext is intact and decryption still has to give
  // nothing.
  out.back() ^= 1;
  EXPECT_FALSE(detail::aead_decrypt(key, nonce, aad, out));
}

TEST(Primitives, X25519MatchesRfc7748) {
  auto alice = key_pair_from_secret(alice_secret);
  auto bob = key_pair_from_secret(bob_secret);
  EXPECT_EQ(to_hex(alice.public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  SecretKey one;
  SecretKey two;
  // The secret is written to the last argument and is meaningful only when the call returns true,
  // hence the assertion before it is read. Each side combines its own secret key with the other's
  // public key.
  ASSERT_TRUE(detail::x25519(alice.secret_key, bob.public_key, one));
  ASSERT_TRUE(detail::x25519(bob.secret_key, alice.public_key, two));
  EXPECT_EQ(to_hex(one.view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(one, two);
}

TEST(Primitives, HkdfMatchesRfc5869) {
  // A.1 (with salt and info) and A.3 (no salt, no info); the first 32 bytes of each output.
  auto ikm = from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // The arguments are salt, input key and info, in that order. HKDF output for a shorter length is
  // a prefix of the longer one, so 32 bytes can be compared with the start of the RFC's 42.
  EXPECT_EQ(to_hex(detail::hkdf_sha256(from_hex("000102030405060708090a0b0c"), ikm,
                                       from_hex("f0f1f2f3f4f5f6f7f8f9"))
                       .view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  EXPECT_EQ(to_hex(detail::hkdf_sha256({}, ikm, {}).view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(Primitives, KeyPairsAndKeys) {
  auto pair = new_key_pair();
  // The public key follows from the secret key alone, so rebuilding the pair has to give the same
  // one.
  EXPECT_EQ(key_pair_from_secret(pair.secret_key).public_key, pair.public_key);
  EXPECT_FALSE(SecretKey::random() == SecretKey::random());

  // Absent bytes and lengths one off are refused, so a key is neither padded nor cut to fit.
  EXPECT_FALSE(key_from_bytes(std::nullopt));
  EXPECT_FALSE(key_from_bytes(std::vector<unsigned char>(31)));
  EXPECT_FALSE(key_from_bytes(std::vector<unsigned char>(33)));
  auto key = key_from_bytes(std::vector<unsigned char>(32, 7));
  ASSERT_TRUE(key);
  std::array<unsigned char, 32> sevens{};
  sevens.fill(7);
  EXPECT_EQ(*key, SecretKey(sevens));
}

} // namespace
} // namespace lanternix::seal
