// The pairing's commit-then-reveal values, the same on the computer and on the tablet.
//
// The host sends its commitment to a random nonce before it sees the tablet's nonce, then reveals
// the nonce; neither side can steer the six-digit code both then show, so a relay in the middle
// that swapped a key would make the codes differ. Nonces are 32 bytes; keys are the raw points.
//
// The relay carries all of it in plain text, so the host's "pair-ok" carries a proof: a value
// only the holder of the committed host key (or of the tablet's key) can derive, bound to the
// whole exchange. A relay that posed as the host, or swapped in a key after the person compared
// the codes, cannot make one for the key the tablet verified.
#pragma once

#include "remote/p256.hpp"

#include <array>
#include <expected>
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

// What one pairing agreed on, as both sides hold it once the code is shown.
struct PairingTranscript {
  PublicKeyBytes tablet_key{};
  PublicKeyBytes host_key{};
  PairingNonce tablet_nonce{};
  PairingNonce host_nonce{};
  std::string code;
};

using PairingProof = std::array<unsigned char, 32>;

// HKDF-SHA-256 of ECDH(own secret, peer key), salted with SHA-256(pair-ok label ‖ tablet key ‖
// host key ‖ tablet nonce ‖ host nonce ‖ code) and the label as info. The host calls it with its
// secret and the tablet's key, the tablet with its secret and the host's key; both get the same.
std::expected<PairingProof, std::string> pairing_proof(const SecretKey& own,
                                                       const PublicKeyBytes& peer,
                                                       const PairingTranscript& transcript);

} // namespace lanternix::remote
