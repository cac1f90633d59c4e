/*
 * Checks how keys and other bytes become text and are read back. Encoding gives one form, URL-safe
 * and unpadded, while decoding takes both alphabets, optional padding and surrounding white space.
 * Public keys go through the same decoder and then have to be exactly 32 bytes.
 */
#include "hex.hpp"
#include "seal/key_text.hpp"

#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

TEST(KeyText, UrlSafeKeyText) {
  EXPECT_EQ(b64url_encode_key(PublicKey{}), std::string(43, 'A'));
  PublicKey ones{};
  ones.fill(0xFF);
  // 256 bits fill 42 characters and leave 4 bits for the last: 1111 and two zero bits make 60,
  // which is '8'.
  EXPECT_EQ(b64url_encode_key(ones), "__________________________________________8");
  // 0xfb 0xff gives '+' and '/' in the standard alphabet.
  auto mixed =
      array_from_hex<32>("fbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbfffbff");
  EXPECT_EQ(b64url_encode_key(mixed).substr(0, 4), "-__7");
}

TEST(KeyText, DecodesEitherAlphabetAndPadding) {
  const std::vector<unsigned char> bytes = {0xfb, 0xff, 0xbf, 0x01};
  // White space is trimmed at the ends only, Unicode spaces included; the first text refused below
  // has a space inside.
  for (std::string_view text : {"+/+/AQ", "-_-_AQ", "+_-/AQ", "+/+/AQ==", "-_-_AQ==", "  -_-_AQ\n",
                                "\r\n+/+/AQ==\t", "\u3000-_-_AQ\u00a0"}) {
    auto decoded = b64_decode_any(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
  // "-_-_A" leaves 6 bits, too few for a byte. 'R' is 010001, whose low four bits belong to no
  // byte and have to be zero.
  for (std::string_view text : {"-_ -_AQ", "-_-_A", "-_-_AR", "-_-_AQ=x", "-_*_AQ", "é"}) {
    auto decoded = b64_decode_any(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text(), "invalid base64") << text;
  }
  EXPECT_EQ(b64_decode_any("")->size(), 0u);
}

TEST(KeyText, PublicKeysAre32Bytes) {
  auto key = counting<32>(0xA0);
  auto parsed = parse_public_key(b64url_encode_key(key));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, key);
  EXPECT_EQ(*parse_public_key("oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8="), key);

  const std::string length_error = "invalid key: a public key is 32 bytes";
  EXPECT_EQ(parse_public_key(std::string(42, 'A')).error().text(), length_error); // 31 bytes
  EXPECT_EQ(parse_public_key(std::string(44, 'A')).error().text(), length_error); // 33 bytes
  EXPECT_EQ(parse_public_key("not base64!").error().text(), "invalid base64");
}

} // namespace
} // namespace lanternix::seal
