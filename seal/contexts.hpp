// The fixed labels and the context texts that bind every sealed blob to its purpose and owner.
//
// A context is a fixed label followed by ids joined with '|'; an envelope opens only under the
// exact context it was sealed with, so a blob copied to another workspace, object, slot or epoch
// does not open. The label texts are part of the wire and storage formats: every party that
// seals or opens uses these exact bytes, and changing one makes every existing blob unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::seal {

// Associated-data prefixes of the two envelopes (the seal label is also the HKDF info of the
// envelope key sealed to a public key).
inline constexpr std::string_view sym_label = "lanternix-sym-v1";
inline constexpr std::string_view seal_label = "lanternix-seal-v1";

// HKDF infos of the two MAC keys, and the start of the policy MAC message.
inline constexpr std::string_view attest_label = "lanternix-device-attest-v1";
inline constexpr std::string_view policy_label = "lanternix-policy-v1";
inline constexpr std::string_view policy_prefix = "lanternix|policy|v1|";

// Starts of the hash inputs of the pairing code and the safety code.
inline constexpr std::string_view pairing_label = "lanternix-pairing-v1";
inline constexpr std::string_view safety_label = "lanternix-safety-code-v1|";

// HKDF salt of the recovery key.
inline constexpr std::string_view recovery_label = "lanternix-recovery-v1";

// Contexts of the recovery blob: the keyring key under the recovery key, and the keyring
// document under the keyring key.
inline constexpr std::string_view recovery_context = "lanternix-recovery";
inline constexpr std::string_view keyring_context = "lanternix-keyring";

// The three fixed fields at the start of an attestation message.
inline constexpr std::string_view attest_product = "lanternix";
inline constexpr std::string_view attest_purpose = "attest";
inline constexpr std::string_view attest_version = "v1";

// First fields of the grant and local-key contexts.
inline constexpr std::string_view grant_label = "lanternix-grant";
inline constexpr std::string_view key_context_prefix = "key";

// HKDF info of the key that authenticates a grant from one device to another.
inline constexpr std::string_view grant_auth_label = "lanternix-grant-auth-v1";
// HKDF info of the seed of the role-policy signing key derived from the master key.
inline constexpr std::string_view policy_sign_label = "lanternix-policy-sign-v1";

static_assert(sym_label.size() == 16 && seal_label.size() == 17);
static_assert(attest_label.size() == 26 && policy_label.size() == 19 && policy_prefix.size() == 20);
static_assert(pairing_label.size() == 20 && safety_label.size() == 25 &&
              safety_label.back() == '|');
static_assert(recovery_label.size() == 21 && recovery_context.size() == 18 &&
              keyring_context.size() == 17);
static_assert(attest_product.size() == 9 && attest_purpose.size() == 6 &&
              attest_version.size() == 2);
static_assert(grant_label.size() == 15 && key_context_prefix.size() == 3);
static_assert(grant_auth_label.size() == 23 && policy_sign_label.size() == 24);

// A key sealed to a device: "lanternix-grant|{ws}|{object}|{slot}|{epoch}".
std::string grant_context(std::string_view workspace_id, std::string_view object_id,
                          std::string_view slot, std::int64_t epoch);

// A data key in the local keys table: "key|{ws}|{env_id}|{slot}|{epoch}"; env_id is empty for
// the workspace-wide "team" and "master" slots.
std::string key_context(std::string_view workspace_id, std::string_view env_id,
                        std::string_view slot, std::int64_t epoch);

// A local secret is sealed under its own name, except that every account-scoped device key
// ("device_key:{user id}") uses the base name "device_key", so the unscoped key can be handed
// to the first account that signs in without re-sealing it.
std::string_view secret_context(std::string_view secret_name);

} // namespace lanternix::seal
