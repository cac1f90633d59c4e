// The short codes people compare or type: the pairing code, the nonce commitment of a pairing,
// the recovery code with the key derived from it, and the safety code of a device key.
#pragma once

#include "seal/keys.hpp"
#include "seal/seal_error.hpp"

#include <string>
#include <string_view>

namespace lanternix::seal {

// Pairing. The 4-digit code both devices show; it is computed from the same four values on
// each side and the person compares the two displays.
std::string pairing_code(std::string_view pairing_id, const PublicKey& approver_key,
                         const PublicKey& device_key, ByteView nonce);

// SHA-256 of a 32-byte pairing nonce as 64 lower-case hexadecimal digits.
std::string nonce_commitment(std::span<const unsigned char, 32> nonce);

// Recovery. A code is 26 symbols of the Crockford alphabet in groups of four joined by '-'
// (the last group has two): 32 characters, 130 random bits.
using RecoveryCode = std::string;
inline constexpr std::string_view crockford_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

RecoveryCode new_recovery_code();

// The workspace's recovery key for a typed code. Case, grouping, spacing, dashes and the
// look-alike letters I, L (for 1) and O (for 0) do not matter; anything else that does not
// normalise to 26 symbols is the invalid-recovery-code kind.
SealResult<SecretKey> recovery_key(std::string_view code, std::string_view workspace_id);

// Safety code of a device key text (standard Base64, '=' ignored): three groups of four digits
// separated by single spaces, or "—" when the text is not a 32-byte key.
std::string safety_code(std::string_view public_key_text);

} // namespace lanternix::seal
