/*
 * Checks the two messages that are authenticated under the team key and the comparison of a
 * received tag. The attestation message gives each field a length prefix, while the policy message
 * joins its fields with '|' and puts the document last. Each message goes into a MAC object made
 * from the team key, and finish yields the 32-byte tag.
 */
#include "base/base64.hpp"
#include "hex.hpp"
#include "seal/key_text.hpp"
#include "seal/macs.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

using namespace testing;

const auto team_key = counting<32>(0x00);
const auto device_key = counting<32>(0xA0);

Tag attest_tag(std::string_view workspace_id, std::uint64_t epoch) {
  auto mac = attest_mac_key(team_key);
  mac.update(attest_message(workspace_id, "mem-2", "dev-3", device_key, epoch));
  return mac.finish();
}

TEST(Macs, AttestationMessageAndTag) {
  auto message = attest_message("ws-1", "mem-2", "dev-3", device_key, 5);
  std::string expected;
  auto field = [&](std::string_view text) {
    // The length is four bytes, big-endian. Writing three zeros and one byte works for fields
    // under 256 bytes; the longest here is the 43-character key.
    expected += std::string{0, 0, 0, static_cast<char>(text.size())};
    expected += text;
  };
  for (std::string_view text : {"lanternix", "attest", "v1", "ws-1", "mem-2", "dev-3"}) {
    field(text);
  }
  field(b64url_encode_key(device_key));
  // The epoch goes in as decimal text, not as a binary number.
  field("5");
  EXPECT_EQ(std::string(message.begin(), message.end()), expected);

  // Computed by reference_vectors.py.
  EXPECT_EQ(b64url_encode_key(attest_tag("ws-1", 5)),
            "ybv3hOl9qTtTmi9xRn4mRIUTnV2GevbTe9_a-txNBqM");
  EXPECT_NE(attest_tag("ws-1", 6), attest_tag("ws-1", 5));
  EXPECT_NE(attest_tag("ws-2", 5), attest_tag("ws-1", 5));
}

TEST(Macs, PolicyMessageAndTag) {
  std::string_view doc = R"({"roles":[]})";
  auto message = policy_mac_message("ws-1", 12, text_bytes(doc));
  EXPECT_EQ(std::string(message.begin(), message.end()),
            R"(lanternix|policy|v1|ws-1|12|{"roles":[]})");

  auto mac = policy_mac_key(team_key);
  mac.update(message);
  EXPECT_EQ(b64url_encode_key(mac.finish()), "Zm--EdkchIZmXug05JnnBlwTHvtHrkSS9EbJu-NgWIc");
}

TEST(Macs, TagsMatchOnlyAtFullLength) {
  Tag tag = attest_tag("ws-1", 5);
  std::string url = b64url_encode_key(tag);
  std::string standard = url;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  EXPECT_TRUE(tag_matches(url, tag));
  // 43 characters need one '=' to fill the last group of four.
  EXPECT_TRUE(tag_matches(standard + "=", tag));

  // Both texts agree with the tag in their first 31 bytes, so a comparison over the shorter length
  // alone would accept them.
  std::vector<unsigned char> longer(tag.begin(), tag.end());
  longer.push_back(0);
  std::vector<unsigned char> shorter(tag.begin(), tag.end() - 1);
  for (const auto& bytes : {longer, shorter}) {
    std::string text = base::base64_encode(bytes);
    EXPECT_FALSE(tag_matches(text, tag)) << text;
  }
  Tag other = tag;
  // Changing just the last byte shows that the comparison runs to the end.
  other[31] ^= 1;
  EXPECT_FALSE(tag_matches(url, other));
  EXPECT_FALSE(tag_matches("not a tag", tag));
}

} // namespace
} // namespace lanternix::seal
