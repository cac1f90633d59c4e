/*
 * Decides whether an access token presented to the local MCP server is valid for the address it
 * was sent to. verify_access_token splits the token into its three parts, settles the algorithm
 * and the key from the header, checks the signature, and only then reads the claims: issuer,
 * times, audience, space and scope. It keeps no state, as keys, issuer and time are all passed in.
 * The result is the claims, a refusal to send back, or NoMatchingKey when no given key carries the
 * token's key id.
 */
#include "core/mcp/oauth/access_token.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "core/mcp/oauth/es256.hpp"
#include "core/mcp/oauth/site.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Seconds by which the clocks of issuer and this machine may differ, in either direction. A token
// with exp 1000 is still accepted at 1060 and refused at 1061.
constexpr std::int64_t clock_leeway = 60;

// Serves malformed tokens as well as signatures that fail, so the answer doesn't tell the two
// apart.
mcp::McpAuthError bad_signature() {
  return invalid_token_refusal("The token's signature doesn't verify");
}

std::optional<json::value> decode_json_part(std::string_view part) {
  auto bytes = base::base64url_decode(part);
  if (!bytes) {
    return std::nullopt;
  }
  boost::system::error_code error;
  json::value value = json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), error);
  if (error) {
    return std::nullopt;
  }
  return value;
}

// The view points into `value`, which must outlive it. A missing member, a member of another type
// and a value that isn't an object all give an empty view.
std::string_view text_member(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(name) : nullptr;
  return member && member->is_string() ? std::string_view(member->get_string())
                                       : std::string_view();
}

// A JSON number without fraction that fits a signed 64-bit value.
std::optional<std::int64_t> integer_claim(const json::object& claims, std::string_view name) {
  const auto* member = claims.if_contains(name);
  // A number written as 1700000000.0 is parsed as a double and so counts as absent, as does one
  // above the signed range.
  if (member == nullptr || !member->is_int64()) {
    return std::nullopt;
  }
  return member->get_int64();
}

// The 65-byte uncompressed point of a key whose x and y are 32 bytes each.
std::optional<base::Bytes> public_point(const Jwk& key) {
  if (!key.x || !key.y) {
    return std::nullopt;
  }
  auto x = base::base64url_decode(*key.x);
  auto y = base::base64url_decode(*key.y);
  // The lengths must be exact because the point has no separators: a shorter x would shift y into
  // its place.
  if (!x || !y || x->size() != 32 || y->size() != 32) {
    return std::nullopt;
  }
  base::Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  return point;
}

// Digits only, with leading zeros and one leading "+" allowed.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // "+0080" becomes "0080", then "80", and gives 80. One digit is kept, so "000" gives 0. "65536"
  // gives nothing, and neither does a number too long for `unsigned`, which from_chars reports as
  // an error.
  while (text.size() > 1 && text.front() == '0') {
    text.remove_prefix(1);
  }
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The code point starting at `at`, and its length; an invalid byte is read as itself.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length == 1 || at + length > text.size()) {
    return {lead, 1};
  }
  // The mask keeps the payload bits of the lead byte and each further byte adds six. E3 80 80 has
  // length 3 and mask 0x0F, so the value goes 0x3, 0xC0, 0x3000, the ideographic space. A sequence
  // cut off by the end of the text falls back to its lead byte above, so nothing past the end is
  // read.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {value, length};
}

// The characters with Unicode's White_Space property; the zero-width space U+200B is not among
// them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The root address yields an empty name, which verify_access_token matches with no token, since it
// refuses an empty `team` claim.
std::string_view space_of(const McpRoute& route) {
  switch (route.kind) {
  case McpRoute::Kind::personal:
    return "personal";
  case McpRoute::Kind::team:
    return route.segment;
  case McpRoute::Kind::root:
    break;
  }
  return {};
}

} // namespace

mcp::McpAuthError invalid_token_refusal(std::string message) {
  return mcp::McpAuthError{std::move(message), "invalid_token", 401, true};
}

// Uses the wall clock because token times count seconds since the Unix epoch, which a steady clock
// doesn't know.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The words are views into `scope`, so its text must outlive them. For "a  b" the first space
// keeps "a" and moves the start to 2, the second finds nothing between start and end, and the call
// after the loop keeps "b".
std::vector<std::string_view> scope_words(std::string_view scope) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  auto keep = [&](std::size_t end) {
    if (end > word_start) {
      words.push_back(scope.substr(word_start, end - word_start));
    }
  };
  for (std::size_t at = 0; at < scope.size();) {
    auto [c, length] = next_code_point(scope, at);
    if (is_white_space(c)) {
      keep(at);
      word_start = at + length;
    }
    at += length;
  }
  keep(scope.size());
  return words;
}

// Whole words are compared, so "lanternix:readonly" doesn't count. Either scope is enough here;
// carries_write_scope tells the two apart.
bool carries_lanternix_scope(std::string_view scope) {
  return std::ranges::any_of(scope_words(scope), [](std::string_view word) {
    return word == "lanternix:read" || word == "lanternix:write";
  });
}

bool carries_write_scope(std::string_view scope) {
  return std::ranges::any_of(scope_words(scope),
                             [](std::string_view word) { return word == "lanternix:write"; });
}

bool audience_matches(const json::value& aud, const mcp::RequestContext& context) {
  constexpr std::string_view scheme = "http://";
  if (!aud.is_string() || aud.get_string().size() <= scheme.size() ||
      !std::string_view(aud.get_string()).starts_with(scheme)) {
    return false;
  }
  std::string_view rest = std::string_view(aud.get_string()).substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos ||
      authority.find('@') != std::string_view::npos) {
    return false;
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") {
    return false;
  }
  auto port = port_number(authority.substr(colon + 1));
  return port && *port == context.port && path == context.path;
}

TokenCheck verify_access_token(std::string_view token, const std::vector<Jwk>& keys,
                               const mcp::RequestContext& context, const McpRoute& route,
                               std::string_view expected_issuer, std::int64_t now) {
  const std::size_t first_dot = token.find('.');
  // Without a first dot this is npos too, so one test covers both. "a.b" and "a.b.c.d" are
  // refused, "a.b.c" goes on.
  const std::size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return bad_signature();
  }
  const std::string_view header_part = token.substr(0, first_dot);
  const std::string_view claims_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = token.substr(second_dot + 1);
  if (header_part.empty() || claims_part.empty() || signature_part.empty()) {
    return bad_signature();
  }
  auto header = decode_json_part(header_part);
  if (!header) {
    return bad_signature();
  }
  const std::string_view alg = text_member(*header, "alg");
  // The algorithm is fixed here and not left to the token. A header that isn't a JSON object gives
  // an empty alg and stops here as well, which is why as_object below cannot throw.
  if (alg != "ES256") {
    return invalid_token_refusal(
        fmt::format("Tokens must be signed ES256 by {} (got {})", site_display_name(), alg));
  }
  const auto* kid = header->as_object().if_contains("kid");
  if (kid == nullptr || !kid->is_string()) {
    return bad_signature();
  }
  const Jwk* key = nullptr;
  // The first usable key with the token's id is taken; a later one with the same id isn't tried.
  for (const auto& candidate : keys) {
    if (jwk_usable(candidate) && candidate.kid == kid->get_string()) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) {
    return NoMatchingKey{};
  }
  auto point = public_point(*key);
  auto signature = base::base64url_decode(signature_part);
  // An ES256 signature is r and s of 32 bytes each, not DER. It covers the first two parts exactly
  // as they were sent, including the dot between them, so the encoded text is checked rather than
  // the decoded JSON.
  if (!point || !signature || signature->size() != 64 ||
      !es256_verify(*point, *signature, token.substr(0, second_dot))) {
    return bad_signature();
  }
  auto decoded = decode_json_part(claims_part);
  if (!decoded) {
    return bad_signature();
  }
  // Stands in for claims that aren't an object. Such a token then fails at the missing issuer, so
  // the as_object at the end is reached only with an object. Static because `claims` refers to it.
  static const json::object no_claims;
  const json::object& claims = decoded->is_object() ? decoded->get_object() : no_claims;

  const auto* iss = claims.if_contains("iss");
  if (iss == nullptr || !iss->is_string() ||
      base::without_trailing_slashes(iss->get_string()) !=
          base::without_trailing_slashes(expected_issuer)) {
    return invalid_token_refusal(fmt::format("The token wasn't issued by {}", site_display_name()));
  }
  auto exp = integer_claim(claims, "exp");
  if (!exp) {
    return invalid_token_refusal("The token has no expiry");
  }
  // The leeway is taken from `now` rather than added to exp, which comes from the token and could
  // overflow near the 64-bit limit.
  if (*exp < now - clock_leeway) {
    return invalid_token_refusal("The token has expired");
  }
  // Unlike exp, iat and nbf may be absent; each is checked only when it is there.
  if (auto iat = integer_claim(claims, "iat"); iat && *iat > now + clock_leeway) {
    return invalid_token_refusal("The token was issued in the future");
  }
  // A token minted for later use must not open the door early; same leeway as iat.
  if (auto nbf = integer_claim(claims, "nbf"); nbf && *nbf > now + clock_leeway) {
    return invalid_token_refusal("The token isn't valid yet");
  }
  const auto* aud = claims.if_contains("aud");
  if (aud == nullptr || !audience_matches(*aud, context)) {
    return invalid_token_refusal(
        fmt::format("The token is for another address, not {}{}", context.base_url, context.path));
  }
  const auto* team = claims.if_contains("team");
  const std::string_view space = space_of(route);
  // A token for one team is refused at another team's address and at the personal one, even when
  // its signature and audience hold.
  if (team == nullptr || !team->is_string() || team->get_string().empty() ||
      team->get_string() != space) {
    return invalid_token_refusal("The token is bound to another space than this address");
  }
  const auto* scope = claims.if_contains("scope");
  if (scope == nullptr || !scope->is_string() || !carries_lanternix_scope(scope->get_string())) {
    // 403 rather than 401: the token itself has passed every check above and lacks only the
    // permission.
    return mcp::McpAuthError{"The token doesn't carry a Lanternix scope", "insufficient_scope", 403,
                             true};
  }
  // Moves the claims out of `decoded`, so `claims` and the pointers into it must not be used after
  // this.
  return json::object(std::move(decoded->as_object()));
}

} // namespace lanternix::core
