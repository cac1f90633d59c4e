// The pairing's commit-then-reveal values, the same on the computer and on the tablet.
//
// The host sends its commitment to a random nonce before it sees the tablet's nonce, then reveals
// the nonce; neither side can steer the six-digit code both then show, so a relay in the middle
// that swapped a key would make the codes differ. Nonces are 32 bytes; keys are the raw points.
#pragma once

#include "remote/p256.hpp"

#include <array>
#include <string>

namespace lanternix::remote {

inline constexpr std::size_t pairing_nonce_size = 32;
using PairingNonce = std::array<unsigned char, pairing_nonce_size>;
using Commitment = std::array<unsigned char, 32>;

// SHA-256(commitment label ‖ host key ‖ tablet key ‖ host nonce).
Commitment pairing_commitment(const PublicKeyBytes& host_key, const PublicKeyBytes& tablet_key,
                              const PairingNonce& host_nonce);

// SHA-256(code label ‖ tablet key ‖ host key ‖ tablet nonce ‖ host nonce): the first 4 bytes,
// big-endian, modulo 10^6, as six digits with leading zeros.
std::string pairing_code(const PublicKeyBytes& tablet_key, const PublicKeyBytes& host_key,
                         const PairingNonce& tablet_nonce, const PairingNonce& host_nonce);

} // namespace lanternix::remote
