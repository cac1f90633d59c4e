// The signature of a role policy that computers without the master key can check.
//
// The policy MAC proves a policy to whoever holds the master key, that is to Admins only. Beside
// it, an Admin signs the same message (`policy_mac_message`) with an Ed25519 key derived from
// the master key: seed = HKDF-SHA-256 (no salt) of the master key with `policy_sign_label` as
// info. Its public half reaches every member's devices as a grant from a paired device, so a
// member's computer verifies the policy without being able to make one.
#pragma once

#include "seal/keys.hpp"

#include <array>
#include <string>
#include <string_view>

namespace lanternix::seal {

// An Ed25519 key pair; the secret half (seed and public key, as libsodium keeps it) is wiped.
struct PolicySigningKey {
  PolicySigningKey() = default;
  PolicySigningKey(const PolicySigningKey&) = delete;
  PolicySigningKey& operator=(const PolicySigningKey&) = delete;
  ~PolicySigningKey();

  std::array<unsigned char, 64> secret{};
  PublicKey public_key{};
};

void derive_policy_signing_key(KeyView master_key, PolicySigningKey& out);

// URL-safe unpadded Base64 of the 64-byte signature of the message.
std::string policy_signature(const PolicySigningKey& key, ByteView message);

// The signature text (either Base64 alphabet) checks against the public key.
bool policy_signature_valid(const PublicKey& verify_key, ByteView message,
                            std::string_view signature_text);

} // namespace lanternix::seal
