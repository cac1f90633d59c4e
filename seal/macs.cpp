/*
 * Supplies the HMAC wrapper, the derived keys and the exact message bytes for device attestations
 * and role policies. A caller takes a keyed MAC, feeds it the matching message, finishes it once
 * and compares the tag with received text through the constant-time check. Any change to field
 * order or encoding changes the tags, so makers and checkers must build the same bytes.
 */
#include "seal/macs.hpp"

#include "seal/contexts.hpp"
#include "seal/key_text.hpp"
#include "seal/primitives.hpp"

#include <string>

namespace lanternix::seal {

namespace {

void append(std::vector<unsigned char>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The prefix fixes where each field ends: "ab" then "c" and "a" then "bc" would otherwise join
// into the same bytes. "attest" is written as 00 00 00 06 and then its six letters.
void append_field(std::vector<unsigned char>& out, std::string_view field) {
  auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(n >> shift));
  }
  append(out, field);
}

HmacSha256 mac_with_derived_key(KeyView key, std::string_view label) {
  // The label separates the uses, so the same input key gives unrelated MAC keys for attestations
  // and policies. The derived key wipes itself on return, after the HMAC state has taken it in.
  SecretKey derived = detail::hkdf_sha256({}, key, text_bytes(label));
  return HmacSha256(derived);
}

} // namespace

HmacSha256::HmacSha256(KeyView key) {
  crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
}

// Copies the running state and then clears the source, so only one object holds key material; the
// moved-from object must not be updated or finished.
HmacSha256::HmacSha256(HmacSha256&& other) noexcept : state_(other.state_) {
  sodium_memzero(&other.state_, sizeof other.state_);
}

HmacSha256::~HmacSha256() {
  sodium_memzero(&state_, sizeof state_);
}

void HmacSha256::update(ByteView bytes) {
  crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
}

// Finalising uses up the state, so an object gives one tag and takes no further updates.
Tag HmacSha256::finish() {
  Tag tag{};
  crypto_auth_hmacsha256_final(&state_, tag.data());
  return tag;
}

HmacSha256 attest_mac_key(KeyView team_key) {
  return mac_with_derived_key(team_key, attest_label);
}

HmacSha256 policy_mac_key(KeyView master_key) {
  return mac_with_derived_key(master_key, policy_label);
}

std::vector<unsigned char> attest_message(std::string_view workspace_id, std::string_view member_id,
                                          std::string_view device_id, const PublicKey& device_key,
                                          std::uint64_t epoch) {
  std::vector<unsigned char> out;
  for (std::string_view field :
       {attest_product, attest_purpose, attest_version, workspace_id, member_id, device_id}) {
    append_field(out, field);
  }
  append_field(out, b64url_encode_key(device_key));
  // The epoch is hashed as decimal text and not as an integer: 12 becomes 00 00 00 02 and then
  // "12".
  append_field(out, std::to_string(epoch));
  return out;
}

std::vector<unsigned char> policy_mac_message(std::string_view workspace_id, std::uint64_t epoch,
                                              ByteView document) {
  std::vector<unsigned char> out;
  append(out, policy_prefix);
  append(out, workspace_id);
  out.push_back('|');
  append(out, std::to_string(epoch));
  out.push_back('|');
  // The document comes last and is added byte for byte, so it needs no length, but even a change
  // of spacing in it gives another tag. For workspace "w1" and epoch 7 the text before it is
  // "lanternix|policy|v1|w1|7|".
  out.insert(out.end(), document.begin(), document.end());
  return out;
}

bool tag_matches(std::string_view tag_text, const Tag& expected) {
  auto bytes = b64_decode_any(tag_text);
  // Text that does not decode or has another length is rejected first, so the comparison never
  // reads past the decoded bytes.
  return bytes && bytes->size() == expected.size() &&
         sodium_memcmp(bytes->data(), expected.data(), expected.size()) == 0;
}

} // namespace lanternix::seal
