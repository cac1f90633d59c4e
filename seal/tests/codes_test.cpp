/*
 * Pins pairing codes, nonce commitments, recovery codes and keys, and safety codes to fixed
 * outputs, then checks their form and how they treat varied input. The fixed values catch a change
 * that would make two sides compute different results from the same input. The tests share no
 * state and can run in any order.
 */
#include "base/base64.hpp"
#include "hex.hpp"
#include "seal/codes.hpp"
#include "seal/seal_detail.hpp"

#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

TEST(PairingCode, FixedVectorsAndInputOrder) {
  // Computed by reference_vectors.py.
  auto approver = key_pair_from_secret(bob_secret).public_key;
  auto device = key_pair_from_secret(alice_secret).public_key;
  std::vector<unsigned char> nonce(40, 0x07);
  EXPECT_EQ(pairing_code("pair-1", approver, device, nonce), "9042");
  // Only the two public keys are swapped, which shows that the code depends on which one is the
  // approver.
  EXPECT_EQ(pairing_code("pair-1", device, approver, nonce), "4053");
  // Leading zeros must be kept; printed as a plain number this code would be "63".
  EXPECT_EQ(pairing_code("pair-62", approver, device, nonce), "0063");

  // The nonce length is not fixed: even an empty one must give four digits.
  for (std::size_t length : {0u, 1u, 32u, 64u}) {
    auto code = pairing_code("p", approver, device, std::vector<unsigned char>(length, 1));
    EXPECT_EQ(code.size(), 4u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(NonceCommitment, IsTheHexDigest) {
  std::array<unsigned char, 32> nonce{};
  nonce.fill(0x07);
  EXPECT_EQ(nonce_commitment(nonce),
            "4bb06f8e4e3a7715d201d573d0aa423762e55dabd61a2c02278fa56cc6d294e0");
  EXPECT_EQ(nonce_commitment(std::array<unsigned char, 32>{}),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(RecoveryCode, Format) {
  // 0xE0 has its top three bits set and its low five clear, so the first symbol is 0 only if the
  // high bits are dropped.
  EXPECT_EQ(detail::recovery_code_from_bytes(counting<26>(0xE0)),
            "0123-4567-89AB-CDEF-GHJK-MNPQ-RS");
  for (int i = 0; i < 50; ++i) {
    RecoveryCode code = new_recovery_code();
    // 26 symbols and 6 dashes make 32 characters, with dashes at positions 4, 9, 14, 19, 24 and
    // 29.
    ASSERT_EQ(code.size(), 32u);
    for (std::size_t pos = 0; pos < code.size(); ++pos) {
      if (pos % 5 == 4) {
        EXPECT_EQ(code[pos], '-') << code;
      } else {
        EXPECT_NE(crockford_alphabet.find(code[pos]), std::string_view::npos) << code;
      }
    }
  }
  EXPECT_NE(new_recovery_code(), new_recovery_code());
}

TEST(RecoveryKey, SameKeyForEveryWayOfTypingTheCode) {
  const std::string code = "0123-4567-89AB-CDEF-GHJK-MNPQ-RS";
  auto key = recovery_key(code, "ws-1");
  ASSERT_TRUE(key);
  // Computed by reference_vectors.py.
  EXPECT_EQ(to_hex(key->view()),
            "b6d5ba752ee00d8b05c6cc364935b060c01481fb2972e66462c5c19e03f4a616");

  for (std::string_view typed : {
           "0123-4567-89ab-cdef-ghjk-mnpq-rs",
           "0123456789ABCDEFGHJKMNPQRS",
           "0123 4567 89AB CDEF GHJK MNPQ RS",
           "0123\u20134567\u201489AB\u2010CDEF\u2212GHJK.MNPQ_RS",
           "O123-4567-89AB-CDEF-GHJK-MNPQ-RS",
           "0i23-4567-89AB-CDEF-GHJK-MNPQ-RS",
           "0L23-4567-89AB-CDEF-GHJK-MNPQ-RS",
           "\t0123-4567-89AB-CDEF-GHJK-MNPQ-RS\u00a0\n",
       }) {
    auto again = recovery_key(typed, "ws-1");
    ASSERT_TRUE(again) << typed;
    EXPECT_EQ(*again, *key) << typed;
  }
  // The workspace id takes part in the derivation, so the right code with another workspace still
  // gives a key, only a different one.
  EXPECT_FALSE(*recovery_key(code, "ws-2") == *key);
}

TEST(RecoveryKey, RejectsWhatDoesNotNormalise) {
  // The last three cases hold a non-ASCII letter, a byte that is not valid UTF-8, and a plus sign,
  // which does not count as a separator.
  for (std::string_view typed : {
           "",
           "0123-4567-89AB-CDEF-GHJK-MNPQ-RU",  // 'U' is not a symbol
           "0123-4567-89AB-CDEF-GHJK-MNPQ-R",   // 25 symbols
           "0123-4567-89AB-CDEF-GHJK-MNPQ-RST", // 27 symbols
           "0123-4567-89AB-CDEF-GHJK-MNPQ-R\u00c9",
           "0123-4567-89AB-CDEF-GHJK-MNPQ-R\xff",
           "0123-4567-89AB-CDEF-GHJK-MNPQ+RS",
       }) {
    auto key = recovery_key(typed, "ws-1");
    ASSERT_FALSE(key) << typed;
    EXPECT_EQ(key.error().text(), "invalid recovery code");
  }
}

TEST(SafetyCode, GroupsOfFourDigitsOrADash) {
  // Computed by reference_vectors.py.
  EXPECT_EQ(safety_code("oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8"), "4272 0435 6542");
  // The same text with its padding added must give the same code.
  EXPECT_EQ(safety_code("oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8="), "4272 0435 6542");
  auto code = safety_code(base::base64_encode(std::vector<unsigned char>(32, 9)));
  // Three groups of four digits and two spaces make 14 characters.
  ASSERT_EQ(code.size(), 14u);
  EXPECT_EQ(code[4], ' ');
  EXPECT_EQ(code[9], ' ');

  // The second text decodes but is too short, and the third uses the URL-safe alphabet, which is
  // refused here. Each gives a lone dash instead of an error, so the result is not always digits.
  for (std::string_view text : {"not base64!", "AAAAAAAAAAAAAAAAAAAAAA" /* 16 bytes */,
                                "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8", ""}) {
    EXPECT_EQ(safety_code(text), "\u2014") << text;
  }
}

} // namespace
} // namespace lanternix::seal
