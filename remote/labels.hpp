// The fixed ASCII labels that bind every hash and key of the tablet link to its purpose.
//
// The tablet's page uses the very same bytes (ui/src/client/remote/labels.ts); both sides are
// tested against one vector file, so a label changed on one side only fails the tests. Changing a
// label breaks every paired tablet: fingerprints, pairing codes and channel keys all move.
#pragma once

#include <string_view>

namespace lanternix::remote {

// Key fingerprints shown to people (host key and tablet keys alike).
inline constexpr std::string_view fingerprint_label = "lanx-fp1";
// The host's pairing commitment, made before it sees the tablet's nonce.
inline constexpr std::string_view commitment_label = "lanx-commit1";
// The six-digit code both sides show.
inline constexpr std::string_view code_label = "lanx-code";
// The host's proof in "pair-ok" that it holds the key the tablet verified.
inline constexpr std::string_view pair_ok_label = "lanx-pairok1";
// The channel handshake's transcript hash and the HKDF info of its keys.
inline constexpr std::string_view transcript_label = "lanx-hs-v1";
inline constexpr std::string_view channel_key_label = "lanx-channel-v1";
// Additional data of the sealed frames, one per direction.
inline constexpr std::string_view client_to_host_label = "c2h";
inline constexpr std::string_view host_to_client_label = "h2c";
// The start of every decision token a tablet signs.
inline constexpr std::string_view decision_prefix = "lxd1.";

static_assert(fingerprint_label.size() == 8 && commitment_label.size() == 12 &&
              pair_ok_label.size() == 12);
static_assert(code_label.size() == 9 && transcript_label.size() == 10 &&
              channel_key_label.size() == 15);
static_assert(client_to_host_label.size() == 3 && host_to_client_label.size() == 3 &&
              client_to_host_label != host_to_client_label);
static_assert(decision_prefix.size() == 5 && decision_prefix.back() == '.');

} // namespace lanternix::remote
