// Signed decisions: a person's consent given on a paired tablet (to remove a screen, to share a
// connection, to answer a write approval), signed there with the screen's own ECDSA P-256 key
// and checked here against the key the screen pinned, what the action expects and the clock.
//
// A token is `decision_prefix` (labels.hpp), the decision as base64url JSON, a dot and the
// 64-byte signature r ‖ s as base64url; the signature covers the text before the second dot
// exactly as sent. The checks run in one fixed order and the first failure is the answer, so a
// token's failure code says how far it got. This module keeps no state and reads no clock: which
// decisions were already used, and what "now" is, are the caller's (core/remote/decisions.hpp).
#pragma once

#include "seal/keys.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::remote {

// ---- the decision and what a caller expects of it ----

struct Decision {
  std::string kind;     // "remote.revoke", "lanternix.share", "lanternix.approval"
  std::string host;     // the computer's host id, empty when it has none
  std::string product;  // the host's product word
  std::string screen;   // the screen that signed
  std::string id;       // the subject: the screen to remove, the object to share, the approval
  std::string decision; // "allow", "deny", ...: the caller judges it
  std::int64_t issued_at = 0;  // ms since the Unix epoch
  std::int64_t expires_at = 0; // ms since the Unix epoch
  std::string nonce;           // single use, chosen by the tablet
  boost::json::value extra;    // null or an object: details the caller checks
};

struct DecisionExpect {
  std::string product;
  std::string host;
  std::string screen;
  std::optional<std::string> kind; // checked only when given
  std::optional<std::string> id;   // checked only when given
  std::int64_t now = 0;            // ms since the Unix epoch
  std::int64_t longest_lifetime = 600000;
  std::int64_t skew = 60000;
};

// The failure codes; their numbers are fixed, 0 to 9 in the order of `verify_decision`'s checks.
enum class DecisionError {
  malformed = 0,
  bad_signature = 1,
  wrong_product = 2,
  wrong_host = 3,
  wrong_screen = 4,
  wrong_kind = 5,
  wrong_id = 6,
  ttl_too_long = 7,
  not_yet_valid = 8,
  expired = 9,
  replayed = 10,
  no_signing_key = 11,
  unknown_screen = 12,
};

inline constexpr std::size_t decision_token_min = 5;
inline constexpr std::size_t decision_token_max = 16384;

// "malformed", "bad_signature", ...: the code as answers carry it.
std::string_view decision_error_code(DecisionError error);

// ---- checking ----

// The decision when the token is well formed, signed by `public_key` (the 65-byte uncompressed
// point) and within what `expect` allows. A payload that names a key twice, at any depth, is
// malformed: the signer and this reader could otherwise take different values for it.
std::expected<Decision, DecisionError>
verify_decision(std::string_view token, seal::ByteView public_key, const DecisionExpect& expect);

} // namespace lanternix::remote
