// The channel handshake's key schedule, the same on the computer and on the tablet: four P-256
// Diffie-Hellman results mix both sides' long-term keys (the host key, the key the tablet paired
// with) with fresh ephemeral keys of both, so only the paired tablet derives the keys and a later
// theft of a long-term key opens no recorded channel.
//
// The transcript hash binds the keys to both identities, both nonces, the relay's host id and the
// channel's device id; HKDF-SHA-256 with that hash as salt turns the 128 bytes of secrets into
// two AES-256-GCM keys, one per direction. Every public key is checked before use; the
// ephemeral secret and the Diffie-Hellman results wipe themselves.
#pragma once

#include "remote/p256.hpp"

#include <array>
#include <expected>
#include <string>

namespace lanternix::remote {

inline constexpr std::size_t handshake_nonce_size = 16;
using HandshakeNonce = std::array<unsigned char, handshake_nonce_size>;
using TranscriptHash = std::array<unsigned char, 32>;

// What both sides hash, in the order they hash it.
struct HandshakeTranscript {
  PublicKeyBytes tablet_static{};
  PublicKeyBytes host_static{};
  PublicKeyBytes tablet_ephemeral{};
  PublicKeyBytes host_ephemeral{};
  HandshakeNonce tablet_nonce{};
  HandshakeNonce host_nonce{};
  std::string host_id;   // the relay's, empty before the host registered
  std::string device_id; // the channel's, as the relay reported it
};

struct ChannelKeys {
  SecretKey tablet_to_host;
  SecretKey host_to_tablet;
};

// SHA-256(transcript label ‖ the four keys ‖ both nonces ‖ host id ‖ "\n" ‖ device id).
TranscriptHash transcript_hash(const HandshakeTranscript& transcript);

// HKDF-SHA-256 (salt: the hash, info: the channel key label) of dh1 ‖ dh2 ‖ dh3 ‖ dh4 to 64
// bytes: the first 32 key the tablet's frames, the last 32 the host's.
ChannelKeys derive_channel_keys(const TranscriptHash& salt, const std::array<SecretKey, 4>& dh);

// The host's side: dh1 = host static × tablet ephemeral, dh2 = host ephemeral × tablet static,
// dh3 = host ephemeral × tablet ephemeral, dh4 = host static × tablet static. A bad key answers
// `bad_public_key`.
std::expected<ChannelKeys, std::string> host_channel_keys(const SecretKey& host_static,
                                                          const SecretKey& host_ephemeral,
                                                          const HandshakeTranscript& transcript);

// The tablet's side of the same four secrets, for the tablets that tests and benchmarks play.
std::expected<ChannelKeys, std::string> tablet_channel_keys(const SecretKey& tablet_static,
                                                            const SecretKey& tablet_ephemeral,
                                                            const HandshakeTranscript& transcript);

} // namespace lanternix::remote
