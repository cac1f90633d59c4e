/*
 * Mints tokens with a test issuer, passes them to `verify_access_token` and compares the result
 * with the expected text. `Verifier` holds the issuer and a fixed time and supplies claims that
 * are accepted as they are, so a case needs to state just what it changes. `outcome` flattens the
 * three kinds of result into one line, which lets a table cover acceptance, an unknown key and the
 * refusals alike. The last test also feeds key objects straight to `parse_key_set`.
 */
#include "base/base64.hpp"
#include "core/mcp/oauth/access_token.hpp"
#include "testing/peers/oauth_issuer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

constexpr std::string_view issuer_address = "https://issuer.test";
// The path and the base address together form the audience that the claims below carry, so
// changing one side alone turns accepted cases into refusals.
const mcp::RequestContext personal_context{"/mcp/personal", "http://127.0.0.1:7466", 7466};

std::string outcome(const TokenCheck& check) {
  if (std::holds_alternative<json::object>(check)) {
    return "claims";
  }
  if (std::holds_alternative<NoMatchingKey>(check)) {
    return "no matching key";
  }
  // With the two other alternatives ruled out, `std::get` expects the refusal and would throw on
  // anything else. The text joins status, error code and message, with "-" for an absent code, so
  // a case pins all three at once.
  const auto& refusal = std::get<mcp::McpAuthError>(check);
  return fmt::format("{} {} {}", refusal.status, refusal.error.value_or("-"), refusal.message);
}

struct Verifier {
  lanternix::testing::OAuthIssuer site;
  // Passed to the check in place of the real clock, so the cases one second either side of a limit
  // give the same result on each run.
  std::int64_t now = 1'765'000'000;

  // Valid for `personal_context`: issued at `now`, expiring 600 s later, with audience and team
  // both naming the personal space. Cases start from this and alter it.
  json::object claims() const {
    return json::object{{"iss", issuer_address},
                        {"sub", "u1"},
                        {"aud", "http://127.0.0.1:7466/mcp/personal"},
                        {"team", "personal"},
                        {"scope", "lanternix:read"},
                        {"client_id", "https://app.example/cb"},
                        {"iat", now},
                        {"exp", now + 600}};
  }
  // The set holds the single key "k1", the kid that the test headers name; a header with another
  // kid finds nothing in it.
  std::vector<Jwk> keys() const { return {*decode_jwk(site.public_jwk("k1"))}; }
  TokenCheck check(std::string_view token, McpRoute route = {McpRoute::Kind::personal, {}},
                   const mcp::RequestContext& context = personal_context) const {
    return verify_access_token(token, keys(), context, route, issuer_address, now);
  }
};

TEST(AccessToken, EachCheckRefusesWithItsOwnText) {
  Verifier v;
  const std::string bad_signature = "401 invalid_token The token's signature doesn't verify";
  // The refusal names the address that was expected, not the one the token carries, so all the
  // audience cases share this text.
  const std::string wrong_address =
      "401 invalid_token The token is for another address, not http://127.0.0.1:7466/mcp/personal";
  const std::string no_scope = "403 insufficient_scope The token doesn't carry a Lanternix scope";
  struct Case {
    std::string name;
    std::function<void(json::object& claims, json::object& header)> change;
    std::string expected;
    // Raw is the form ES256 tokens use: the two 32-byte numbers r and s one after the other. The
    // DER case carries the same kind of signature in another encoding and must fail.
    lanternix::testing::SignatureForm form = lanternix::testing::SignatureForm::raw;
  };
  auto set = [](std::string member, json::value value) {
    // Captured by value, because the lambda runs in the loop below, long after the arguments of
    // `set` are gone.
    return [member, value](json::object& claims, json::object&) { claims[member] = value; };
  };
  auto set_header = [](std::string member, json::value value) {
    return [member, value](json::object&, json::object& header) { header[member] = value; };
  };
  auto remove = [](std::string member) {
    return [member](json::object& claims, json::object& header) {
      // Erasing from both objects lets one helper serve header members such as "kid" and claims
      // such as "exp"; erasing a name that isn't there does nothing.
      claims.erase(member);
      header.erase(member);
    };
  };
  const std::int64_t now = v.now;
  // The time cases come in pairs around a tolerance of 60 s: with `exp` at now - 60 the token
  // passes, at now - 61 it has expired, and `iat` and `nbf` follow the same limit ahead of now.
  // `exp` must be an integer; a double counts as no expiry. For the audience, "localhost" and port
  // "07466" equal the address, while https, "[::1]", a missing port, a query or a trailing slash
  // don't. The issuer, in contrast, may end in a slash.
  const std::vector<Case> cases = {
      {"as minted", [](auto&, auto&) {}, "claims"},
      {"alg in lower case", set_header("alg", "es256"),
       "401 invalid_token Tokens must be signed ES256 by Solvance (got es256)"},
      {"no alg", remove("alg"), "401 invalid_token Tokens must be signed ES256 by Solvance (got )"},
      {"no kid", remove("kid"), bad_signature},
      {"kid the set lacks", set_header("kid", "k9"), "no matching key"},
      {"DER signature", [](auto&, auto&) {}, bad_signature, lanternix::testing::SignatureForm::der},
      {"issuer with a trailing slash", set("iss", "https://issuer.test/"), "claims"},
      {"another issuer", set("iss", "https://other.test"),
       "401 invalid_token The token wasn't issued by Solvance"},
      {"expired 61 s ago", set("exp", now - 61), "401 invalid_token The token has expired"},
      {"expired 60 s ago", set("exp", now - 60), "claims"},
      {"exp with a fraction", set("exp", static_cast<double>(now)),
       "401 invalid_token The token has no expiry"},
      {"no exp", remove("exp"), "401 invalid_token The token has no expiry"},
      {"issued 61 s ahead", set("iat", now + 61),
       "401 invalid_token The token was issued in the future"},
      {"issued 60 s ahead", set("iat", now + 60), "claims"},
      {"valid from 61 s ahead", set("nbf", now + 61),
       "401 invalid_token The token isn't valid yet"},
      {"valid from 60 s ahead", set("nbf", now + 60), "claims"},
      {"valid from a second ago", set("nbf", now - 1), "claims"},
      {"audience with a trailing slash", set("aud", "http://127.0.0.1:7466/mcp/personal/"),
       wrong_address},
      {"audience localhost, port 07466", set("aud", "http://localhost:07466/mcp/personal"),
       "claims"},
      {"audience over https", set("aud", "https://127.0.0.1:7466/mcp/personal"), wrong_address},
      {"audience on [::1]", set("aud", "http://[::1]:7466/mcp/personal"), wrong_address},
      {"audience without a port", set("aud", "http://127.0.0.1/mcp/personal"), wrong_address},
      {"audience with user information", set("aud", "http://me@127.0.0.1:7466/mcp/personal"),
       wrong_address},
      {"audience with a query", set("aud", "http://127.0.0.1:7466/mcp/personal?x=1"),
       wrong_address},
      {"audience as an array", set("aud", json::array{"http://127.0.0.1:7466/mcp/personal"}),
       wrong_address},
      {"expired with the wrong audience",
       [now](json::object& claims, json::object&) {
         // Both claims are wrong here and the expiry text is expected, which fixes the order:
         // expiry is checked before the audience.
         claims["exp"] = now - 61;
         claims["aud"] = "http://127.0.0.1:1/mcp/personal";
       },
       "401 invalid_token The token has expired"},
      {"bound to a team", set("team", "t1"),
       "401 invalid_token The token is bound to another space than this address"},
      {"openid and lanternix:read", set("scope", "openid lanternix:read"), "claims"},
      {"words split by a no-break space", set("scope", "openid\u00a0lanternix:write"), "claims"},
      {"lanternix:admin", set("scope", "lanternix:admin"), no_scope},
      {"Lanternix:read", set("scope", "Lanternix:read"), no_scope},
      {"no scope", remove("scope"), no_scope},
  };
  for (const auto& each : cases) {
    // Built anew for each case, so a change can't leak into the next one.
    json::object claims = v.claims();
    json::object header{{"alg", "ES256"}, {"kid", "k1"}};
    // Has to come before minting, since the signature covers header and claims; a later change
    // would show up as a bad signature instead of the refusal under test.
    each.change(claims, header);
    EXPECT_EQ(outcome(v.check(v.site.mint(claims, header, each.form))), each.expected) << each.name;
  }
}

TEST(AccessToken, MalformedTokensAndSignaturesAreRefused) {
  Verifier v;
  const std::string token = v.site.mint(v.claims());
  // The first and last dots delimit header, claims and signature, so the cases below can cut and
  // recombine the parts.
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  const std::string bad_signature = "401 invalid_token The token's signature doesn't verify";
  // Signed by the same issuer but over other claims, so its signature is well formed and has the
  // right length, yet doesn't belong to `token`.
  const std::string other = v.site.mint(json::object{{"sub", "u2"}});
  // All of these expect the text of a failed signature; a wrong number of parts gets no message of
  // its own. The 63-byte case is one byte short of the 64 that r and s take.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two parts", token.substr(0, last)},
      {"four parts", token + ".x"},
      {"empty middle", token.substr(0, first) + ".." + token.substr(last + 1)},
      {"63-byte signature",
       token.substr(0, last + 1) + base::base64url_encode(std::string(63, 'a'))},
      {"another token's signature", token.substr(0, last) + other.substr(other.rfind('.'))},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(outcome(v.check(text)), bad_signature) << name;
  }
  // Padding is tolerated: 64 signature bytes make 86 base64url characters, and "==" fills them up
  // to 88.
  EXPECT_EQ(outcome(v.check(token + "==")), "claims");

  // A team address checks the team segment byte for byte.
  json::object team_claims = v.claims();
  // Differs from the "t1" of the route and the audience in case alone, so a comparison that
  // ignored case would let this token through.
  team_claims["team"] = "T1";
  team_claims["aud"] = "http://127.0.0.1:7466/mcp/t/t1";
  const mcp::RequestContext team_context{"/mcp/t/t1", "http://127.0.0.1:7466", 7466};
  EXPECT_EQ(outcome(v.check(v.site.mint(team_claims), {McpRoute::Kind::team, "t1"}, team_context)),
            "401 invalid_token The token is bound to another space than this address");
  // Correcting the team is the single change, which shows that the refusal above came from it and
  // not from the team address.
  team_claims["team"] = "t1";
  EXPECT_EQ(outcome(v.check(v.site.mint(team_claims), {McpRoute::Kind::team, "t1"}, team_context)),
            "claims");
}

TEST(AccessToken, OnlyKeysForEs256AreKept) {
  auto key = [](std::string_view extra) {
    // `extra` lands just before the closing brace and therefore starts with its own comma. The
    // doubled braces are fmt's escape for literal ones.
    return json::parse(fmt::format(R"({{"kid":"k","kty":"EC","crv":"P-256"{}}})", extra));
  };
  // Null for "x" and an unknown member are accepted, but a number for "x" fails to decode. The
  // rest differ in one respect from a usable key: the case of `kty` or `crv`, the curve, the key
  // type, `use`, `alg` or a missing `kid`.
  const std::vector<std::pair<json::value, bool>> cases = {
      {key(""), true},
      {key(R"(,"alg":"ES256","use":"sig","x":null,"extra":1)"), true},
      {json::parse(R"({"kid":"k","kty":"ec","crv":"P-256"})"), false},
      {json::parse(R"({"kid":"k","kty":"EC","crv":"p-256"})"), false},
      {json::parse(R"({"kid":"k","kty":"EC","crv":"P-384"})"), false},
      {json::parse(R"({"kid":"k","kty":"RSA"})"), false},
      {key(R"(,"use":"enc")"), false},
      {key(R"(,"alg":"ES384")"), false},
      {key(R"(,"x":5)"), false},
      {json::parse(R"({"kty":"EC","crv":"P-256"})"), false},
  };
  for (const auto& [element, kept] : cases) {
    // Each element is alone in its set, so the size is 1 when it was kept and 0 when it was
    // dropped.
    EXPECT_EQ(parse_key_set(json::array{element}).size(), kept ? 1u : 0u)
        << json::serialize(element);
  }
  // A P-384 key under the token's kid is no key for it.
  Verifier v;
  // Starts from the key that really signed the token and changes just the curve. The result is the
  // same as for an unknown kid, not a failed signature, so the key is ruled out before any
  // signature is checked.
  auto p384 = *decode_jwk(v.site.public_jwk("k1"));
  p384.crv = "P-384";
  EXPECT_EQ(outcome(verify_access_token(v.site.mint(v.claims()), {p384}, personal_context,
                                        {McpRoute::Kind::personal, {}}, issuer_address, v.now)),
            "no matching key");
}

} // namespace
} // namespace lanternix::core::test
