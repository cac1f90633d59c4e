/*
 * Checks a signed decision token and turns it into a Decision or one error. The token is split
 * into views, both segments are decoded and the JSON payload is read; then the signature is
 * verified over the token's own text, and last the fields and times are compared with what the
 * caller expects. The first failing step decides the error, so a content error is reported only
 * for a token whose signature matched. No state is kept between calls.
 */
#include "remote/decision.hpp"

#include "base/json_keys.hpp"
#include "remote/b64url.hpp"
#include "remote/labels.hpp"
#include "remote/p256.hpp"

#include <array>
#include <boost/json/parse.hpp>

namespace lanternix::remote {

namespace json = boost::json;

namespace {

using Checked = std::expected<Decision, DecisionError>;

// JavaScript's safe integers: the range both the tablet and this reader hold exactly.
constexpr std::int64_t safe_integer = (std::int64_t{1} << 53) - 1;

// All three are views into the caller's token and own nothing, so they must not outlive it.
struct Segments {
  std::string_view signed_part; // the prefix, its dot and the payload segment
  std::string_view payload;
  std::string_view signature;
};

std::optional<Segments> split_token(std::string_view token) {
  if (token.size() < decision_token_min || token.size() > decision_token_max ||
      !token.starts_with(decision_prefix)) {
    return std::nullopt;
  }
  const std::string_view rest = token.substr(decision_prefix.size());
  const auto dot = rest.find('.');
  // Exactly one dot may follow the prefix, with a non-empty payload before it.
  if (dot == std::string_view::npos || dot == 0 ||
      rest.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // The dot was found in the text after the prefix, so the prefix length is added back for the
  // signed part. With "ab.cd" after the prefix, dot is 2 and the signed part ends after "ab".
  return Segments{token.substr(0, decision_prefix.size() + dot), rest.substr(0, dot),
                  rest.substr(dot + 1)};
}

bool read_text(const json::object& payload, std::string_view key, std::string& out) {
  const json::value* value = payload.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return false;
  }
  out = value->get_string();
  return true;
}

bool read_instant(const json::object& payload, std::string_view key, std::int64_t& out) {
  const json::value* value = payload.if_contains(key);
  if (value == nullptr || !value->is_int64()) {
    // A uint64 lies beyond the safe range anyway; a double is no integer here.
    return false;
  }
  // The value is stored even when it is out of range; the caller then drops the whole Decision.
  // The bound also keeps the later subtraction of two instants within 64 bits.
  out = value->get_int64();
  return out >= -safe_integer && out <= safe_integer;
}

std::optional<Decision> read_decision(std::string_view text) {
  // This has to look at the raw text: Boost.JSON keeps only the last of several equal keys, so
  // duplicates can no longer be seen after parsing.
  if (base::duplicate_json_key(text, base::KeyDepth::any)) {
    return std::nullopt;
  }
  json::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) {
    return std::nullopt;
  }
  const json::object& payload = parsed.get_object();
  const json::value* version = payload.if_contains("v");
  // Only the integer 1 passes; 1.0 parses as a double and "1" as a string, and both are refused.
  if (version == nullptr || !version->is_int64() || version->get_int64() != 1) {
    return std::nullopt;
  }
  Decision decision;
  const std::array<std::pair<std::string_view, std::string*>, 7> texts{{
      {"kind", &decision.kind},
      {"host", &decision.host},
      {"product", &decision.product},
      {"screen", &decision.screen},
      {"id", &decision.id},
      {"decision", &decision.decision},
      {"nonce", &decision.nonce},
  }};
  for (const auto& [key, out] : texts) {
    if (!read_text(payload, key, *out)) {
      return std::nullopt;
    }
  }
  if (!read_instant(payload, "issuedAt", decision.issued_at) ||
      !read_instant(payload, "expiresAt", decision.expires_at)) {
    return std::nullopt;
  }
  // An absent key leaves the field at its default, while null or an object is copied. Keys not
  // named in this function are ignored.
  if (const json::value* extra = payload.if_contains("extra")) {
    if (!extra->is_null() && !extra->is_object()) {
      return std::nullopt;
    }
    decision.extra = *extra;
  }
  return decision;
}

// Fills segments once the split succeeds; the caller reads them only when a Decision comes back.
Checked well_formed(std::string_view token, Segments& segments) {
  auto split = split_token(token);
  if (!split) {
    return std::unexpected(DecisionError::malformed);
  }
  segments = *split;
  auto payload = b64url_decode(segments.payload);
  // The signature is decoded here only to classify the error: unreadable base64url is malformed,
  // not bad_signature.
  if (!payload || !b64url_decode(segments.signature)) {
    return std::unexpected(DecisionError::malformed);
  }
  auto decision = read_decision(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!decision) {
    return std::unexpected(DecisionError::malformed);
  }
  return std::move(*decision);
}

// A public key that does not parse also gives false, so the caller reports it as bad_signature.
bool signed_by(seal::ByteView public_key, const Segments& segments) {
  auto key = parse_public_key(public_key);
  auto signature = b64url_decode(segments.signature);
  if (!key || !signature) {
    return false;
  }
  // The signature covers the encoded text as received, not the decoded JSON, so nothing is
  // re-encoded before verifying.
  const auto* bytes = reinterpret_cast<const unsigned char*>(segments.signed_part.data());
  return ecdsa_verify(*key, seal::ByteView(bytes, segments.signed_part.size()), *signature);
}

// The checks after the signature, in their order; none when the decision passes them all.
std::optional<DecisionError> unexpected_content(const Decision& decision,
                                                const DecisionExpect& expect) {
  if (decision.product != expect.product) {
    return DecisionError::wrong_product;
  }
  if (decision.host != expect.host) {
    return DecisionError::wrong_host;
  }
  if (decision.screen != expect.screen) {
    return DecisionError::wrong_screen;
  }
  // An unset kind or id in the expectation accepts whatever the token carries.
  if (expect.kind && decision.kind != *expect.kind) {
    return DecisionError::wrong_kind;
  }
  if (expect.id && decision.id != *expect.id) {
    return DecisionError::wrong_id;
  }
  // A lifetime must be positive and may equal the limit: with a limit of 60, 1000 to 1060 passes
  // and 1000 to 1061 is refused.
  if (decision.issued_at >= decision.expires_at ||
      decision.expires_at - decision.issued_at > expect.longest_lifetime) {
    return DecisionError::ttl_too_long;
  }
  // Skew widens only the start. With now 1000 and skew 30, an issue time of 1030 passes and 1031
  // does not; an expiry of 1000 is already expired.
  if (decision.issued_at > expect.now + expect.skew) {
    return DecisionError::not_yet_valid;
  }
  if (expect.now >= decision.expires_at) {
    return DecisionError::expired;
  }
  return std::nullopt;
}

} // namespace

std::string_view decision_error_code(DecisionError error) {
  switch (error) {
  case DecisionError::malformed:
    return "malformed";
  case DecisionError::bad_signature:
    return "bad_signature";
  case DecisionError::wrong_product:
    return "wrong_product";
  case DecisionError::wrong_host:
    return "wrong_host";
  case DecisionError::wrong_screen:
    return "wrong_screen";
  case DecisionError::wrong_kind:
    return "wrong_kind";
  case DecisionError::wrong_id:
    return "wrong_id";
  case DecisionError::ttl_too_long:
    return "ttl_too_long";
  case DecisionError::not_yet_valid:
    return "not_yet_valid";
  case DecisionError::expired:
    return "expired";
  case DecisionError::replayed:
    return "replayed";
  case DecisionError::no_signing_key:
    return "no_signing_key";
  // Leaves the switch for the final return, which also gives every path a value.
  case DecisionError::unknown_screen:
    break;
  }
  return "unknown_screen";
}

std::expected<Decision, DecisionError>
verify_decision(std::string_view token, seal::ByteView public_key, const DecisionExpect& expect) {
  Segments segments;
  auto decision = well_formed(token, segments);
  if (!decision) {
    return decision;
  }
  if (!signed_by(public_key, segments)) {
    return std::unexpected(DecisionError::bad_signature);
  }
  if (auto refused = unexpected_content(*decision, expect)) {
    return std::unexpected(*refused);
  }
  return decision;
}

} // namespace lanternix::remote
