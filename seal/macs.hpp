// The two keyed MACs: device attestations under the team key and role-policy documents under the
// workspace master key.
//
// Each MAC key is HKDF-SHA-256 (no salt) of the given 32-byte key with its own label as info; the
// caller feeds the message built here and finishes the HMAC-SHA-256 into a 32-byte tag, which
// travels as `b64url_encode_key` text.
#pragma once

#include "seal/keys.hpp"

#include <array>
#include <cstdint>
#include <sodium.h>
#include <string_view>
#include <vector>

namespace lanternix::seal {

using Tag = std::array<unsigned char, 32>;

// A running HMAC-SHA-256; its state (which holds the key) is wiped on destruction.
class HmacSha256 {
public:
  explicit HmacSha256(KeyView key);
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  void update(ByteView bytes);
  Tag finish();

private:
  crypto_auth_hmacsha256_state state_{};
};

// Attestation of a member's device under the workspace's team key of one epoch.
HmacSha256 attest_mac_key(KeyView team_key);

// Eight length-prefixed fields (unsigned 32-bit big-endian length, then the bytes): product,
// purpose, version, workspace id, member id, device id, the device key as URL-safe text, the
// epoch in decimal.
std::vector<unsigned char> attest_message(std::string_view workspace_id, std::string_view member_id,
                                          std::string_view device_id, const PublicKey& device_key,
                                          std::uint64_t epoch);

// Role policies under the workspace's newest master key.
HmacSha256 policy_mac_key(KeyView master_key);

// `policy_prefix`, the workspace id, '|', the epoch in decimal, '|', the document unchanged.
std::vector<unsigned char> policy_mac_message(std::string_view workspace_id, std::uint64_t epoch,
                                              ByteView document);

// True when the tag text decodes (either alphabet) to exactly the 32 expected bytes; the
// comparison takes the same time whichever bytes differ.
bool tag_matches(std::string_view tag_text, const Tag& expected);

} // namespace lanternix::seal
