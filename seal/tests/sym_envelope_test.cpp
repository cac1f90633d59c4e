/*
 * Pins down the symmetric envelope through fixed vectors, round trips and refused inputs. The
 * layout it expects is one version byte 0x01, a 24-byte nonce, a ciphertext as long as the
 * plaintext and a 16-byte tag. Cases that compare exact bytes pass their nonce to
 * detail::seal_sym_with_nonce, while the round trips use seal_sym. Refusals are compared by their
 * full error text, so a changed wording fails here too.
 */
#include "base/base64.hpp"
#include "hex.hpp"
#include "seal/contexts.hpp"
#include "seal/seal_detail.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

const auto key = counting<32>(0x00);

TEST(SymEnvelope, FixedVectors) {
  // Computed by reference_vectors.py, an independent implementation.
  auto sealed = detail::seal_sym_with_nonce(key, nonce, text_bytes("hello, vault"), "account");
  EXPECT_EQ(to_hex(sealed), "01404142434445464748494a4b4c4d4e4f5051525354555657"
                            "bc5c691cbfcc5960ee81ebca7032879fb479849f4766e13c7b0ed051");
  EXPECT_EQ(base::base64_encode(sealed, base::Padding::without),
            "AUBBQkNERUZHSElKS0xNTk9QUVJTVFVWV7xcaRy/zFlg7oHrynAyh5+0eYSfR2bhPHsO0FE");

  auto empty = detail::seal_sym_with_nonce(key, nonce, {}, key_context("ws-1", "env-1", "read", 7));
  EXPECT_EQ(to_hex(empty), "01404142434445464748494a4b4c4d4e4f5051525354555657"
                           "6a38a13706c9911cee3430f3f1d660bf");
}

TEST(SymEnvelope, RoundTripsWithAFreshNonce) {
  auto vault = SecretKey::random();
  for (const std::string& plaintext :
       {std::string(), std::string("s3cret"), std::string(5000, 'x')}) {
    auto sealed = seal_sym(vault, text_bytes(plaintext), "account");
    // 41 is 1 version byte, 24 nonce bytes and 16 tag bytes, so the empty text seals to exactly
    // 41.
    ASSERT_EQ(sealed.size(), plaintext.size() + 41);
    auto opened = open_sym(vault, sealed, "account");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end()));
  }
  EXPECT_NE(seal_sym(vault, text_bytes("same"), "account"),
            seal_sym(vault, text_bytes("same"), "account"));
}

TEST(SymEnvelope, ShortOrForeignInputFailsInOrder) {
  struct Case {
    std::vector<unsigned char> input;
    std::string text;
  };
  // One byte short of the smallest envelope, 41.
  std::vector<unsigned char> forty(40, 0);
  forty[0] = 0x01;
  std::vector<unsigned char> long_v2(100, 0);
  long_v2[0] = 0x02;
  // The version is judged before the length: {0x02} is far too short yet reports its version,
  // while {0x01} has a known version and fails on length.
  const std::vector<Case> cases = {
      {{}, "malformed encrypted data"},         {{0x02}, "unsupported format version 2"},
      {{0x00}, "unsupported format version 0"}, {{0x01}, "malformed encrypted data"},
      {forty, "malformed encrypted data"},      {long_v2, "unsupported format version 2"},
  };
  for (const auto& c : cases) {
    auto opened = open_sym(key, c.input, "account");
    ASSERT_FALSE(opened) << to_hex(c.input);
    EXPECT_EQ(opened.error().text(), c.text) << to_hex(c.input);
  }
}

TEST(SymEnvelope, OpensOnlyWithItsKeyContextAndBytes) {
  auto sealed = detail::seal_sym_with_nonce(key, nonce, text_bytes("hello, vault"), "account");
  const std::string failed =
      "decryption failed: wrong key, wrong context, or the data was modified";

  EXPECT_EQ(open_sym(key, sealed, "account2").error().text(), failed);
  EXPECT_EQ(open_sym(key, sealed, "").error().text(), failed);
  EXPECT_EQ(open_sym(counting<32>(0x01), sealed, "account").error().text(), failed);

  // Every byte after the version is authenticated: nonce, ciphertext and tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    // At byte 0 the flip turns 0x01 into 0x00, so the version check answers instead of the
    // decryption.
    changed[i] ^= 0x01;
    auto opened = open_sym(key, changed, "account");
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().text(), i == 0 ? "unsupported format version 0" : failed) << i;
  }
  // 52 of the 53 bytes are left, still above the minimum of 41, so the answer is a failed
  // decryption and not malformed data.
  sealed.pop_back();
  EXPECT_EQ(open_sym(key, sealed, "account").error().text(), failed);
}

TEST(SymEnvelope, AssociatedDataIsLabelThenContext) {
  // Label and context are joined with no separator between them.
  auto aad = seal_aad(sym_label, "ws|x");
  EXPECT_EQ(std::string(aad.begin(), aad.end()), "lanternix-sym-v1ws|x");
}

} // namespace
} // namespace lanternix::seal
