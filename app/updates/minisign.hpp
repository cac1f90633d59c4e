// minisign signatures over Ed25519, checked with libsodium. A public key is the two-line key
// file ("untrusted comment: …", then the Base64 key line: "Ed", the 8-byte key id and the 32-byte
// key); the updater's setting holds that file as Base64. A signature file has four lines: an
// untrusted comment, the Base64 signature line ("ED" for a BLAKE2b-512 prehash of the file or
// "Ed" for the file itself, the key id, 64 bytes), the trusted comment, and the global signature
// over the signature and the trusted comment. The feed carries the signature file as Base64.
//
// An update states the version it was signed for in its trusted comment, as the field
// "version:X.Y.Z" among fields separated by tabs or spaces; nothing in the trusted comment is
// believed before both signatures verify.
#pragma once

#include "app/updates/update_failure.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::app::updates {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false; // "ED": the signature is over the BLAKE2b-512 hash of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The setting's text: Base64 of the key file, or the key file itself, or its key line alone.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view setting);

// The signature file, or its Base64 as the feed carries it.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);

// Both signatures of `signature` over the file's bytes, by `key`.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& file);

// The "version:" field of a trusted comment.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The whole check of a downloaded update: the key setting, the feed's signature, both
// signatures over the file, then the version the signature states against the announced one.
std::expected<void, UpdateFailure> verify_update(std::string_view key_setting,
                                                 std::string_view signature_text,
                                                 std::string_view announced_version,
                                                 const std::filesystem::path& file);

} // namespace lanternix::app::updates
