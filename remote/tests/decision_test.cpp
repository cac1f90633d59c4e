// Signed decisions at their edges: one table of tokens, each with the code the check ends on.
#include "remote/decision.hpp"
#include "remote/tests/decision_signer.hpp"

#include <boost/json/serialize.hpp>
#include <functional>
#include <gtest/gtest.h>

namespace lanternix::remote {
namespace {

namespace json = boost::json;

// Milliseconds, fixed so that the boundary cases one unit either side of a limit do not depend on
// the clock.
constexpr std::int64_t now = 1'800'000'000'000;

// The baseline that the cases alter. It agrees with good_expect in every checked member and lives
// 300000 ms, half the longest lifetime allowed, so a single change isolates a single check.
json::object good_payload() {
  return json::object{{"v", 1},
                      {"kind", "lanternix.approval"},
                      {"host", "h-1"},
                      {"product", "lanternix"},
                      {"screen", "s-1"},
                      {"id", "a-1"},
                      {"decision", "allow"},
                      {"issuedAt", now},
                      {"expiresAt", now + 300000},
                      {"nonce", "n-1"},
                      {"extra", json::object{{"env", "prod"}}}};
}

// Positional, with the product ahead of the host, unlike the payload. The last two numbers are the
// longest lifetime and the clock skew allowed, both in milliseconds.
DecisionExpect good_expect() {
  return DecisionExpect{"lanternix", "h-1", "s-1", "lanternix.approval", "a-1", now, 600000, 60000};
}

// One token under test: the payload (or its raw text), a change to the finished token, the key
// the check uses and what it expects.
struct Token {
  json::object payload = good_payload();
  // When set, this text is signed as it stands and the payload object is ignored, so a set change
  // in the same case has no effect. It allows broken JSON and repeated keys, which an object
  // cannot hold.
  std::optional<std::string> payload_text;
  // Applied after signing, so an edit to the signed part also spoils the signature. That such
  // cases expect "malformed" shows that the form is judged before the signature.
  std::function<std::string(std::string)> edit = [](std::string token) { return token; };
  // None means the signer's own public key.
  std::optional<Bytes> pinned;
  DecisionExpect expect = good_expect();
};

using Change = std::function<void(Token&)>;

// Changes the payload before it is signed, so the signature stays valid and the check has to stop
// at the member itself. A key not yet present is added.
Change set(std::string key, json::value value) {
  return [key, value](Token& t) { t.payload[key] = value; };
}
Change text(std::string payload) {
  return [payload](Token& t) { t.payload_text = payload; };
}
// Replaces the earlier edit instead of chaining to it; with two in one case only the last counts.
Change edit(std::function<std::string(std::string)> change) {
  return [change](Token& t) { t.edit = change; };
}
Change expect(std::function<void(DecisionExpect&)> change) {
  return [change](Token& t) { change(t.expect); };
}

// The payload text that makes a token exactly `length` bytes long: the nonce is stretched.
std::string payload_for_length(std::size_t length) {
  // The 1 is the second dot and 86 is the base64url length of a 64-byte signature without padding.
  // For 16384 this leaves 16384 − 5 − 1 − 86 = 16292 characters.
  const std::size_t payload_chars = length - decision_prefix.size() - 1 - 86;
  // Four characters carry three bytes, so 16292 characters are 12219 bytes, with no remainder. A
  // count that leaves 1 modulo 4 cannot be reached by any payload.
  const std::size_t payload_bytes = payload_chars * 3 / 4;
  json::object payload = good_payload();
  payload["nonce"] = "";
  const std::size_t bare = json::serialize(payload).size();
  // Each 'n' adds exactly one byte, as it needs no escaping. The requested length must exceed that
  // of the bare payload, or the unsigned subtraction wraps.
  payload["nonce"] = std::string(payload_bytes - bare, 'n');
  return json::serialize(payload);
}

// Takes all that follows the last dot. Without a dot, npos + 1 wraps to 0 and the whole token
// comes back.
std::string signature_of(std::string_view token) {
  return std::string(token.substr(token.rfind('.') + 1));
}
// Keeps the signed part and its dot byte for byte, so only the signature differs from the genuine
// token.
std::string with_signature(std::string_view token, const Bytes& signature) {
  return std::string(token.substr(0, token.rfind('.') + 1)) + b64url(signature);
}

struct Case {
  const char* name;
  std::vector<Change> changes;
  const char* outcome; // "ok" or the failure code
};

// Some cases break two rules to pin the order: another screen that is also expired must end on the
// screen, and a zero lifetime ending at now must end on the lifetime, not on expiry. The
// 16385-byte token gets one more signature character, which still decodes, to 65 bytes;
// "malformed" instead of "bad_signature" therefore shows the length limit at work.
TEST(Decision, ChecksEndOnTheFirstFailureInOrder) {
  const testing::DecisionSigner signer;
  const testing::DecisionSigner other;
  // The "s = n" case copies this over the last 32 bytes of a signature, so it must not decode to
  // more than that.
  const Bytes group_order = *b64url_decode("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");
  const std::vector<Case> cases = {
      {"a good token", {}, "ok"},
      {"exactly 16384 bytes is examined", {text(payload_for_length(16384))}, "ok"},
      {"16385 bytes is malformed",
       {text(payload_for_length(16384)), edit([](std::string t) { return t + "A"; })},
       "malformed"},
      {"shorter than 5 bytes",
       {edit([](std::string) { return std::string("lxd1"); })},
       "malformed"},
      {"another prefix", {edit([](std::string t) { return "lxd2" + t.substr(4); })}, "malformed"},
      {"a third segment", {edit([](std::string t) { return t + ".AAAA"; })}, "malformed"},
      {"a trailing dot", {edit([](std::string t) { return t + "."; })}, "malformed"},
      {"padding in the payload",
       {edit([](std::string t) { return t.insert(t.rfind('.'), "="); })},
       "malformed"},
      {"padding in the signature", {edit([](std::string t) { return t + "=="; })}, "malformed"},
      {"an empty payload segment",
       {edit([](std::string t) { return "lxd1." + t.substr(t.rfind('.')); })},
       "malformed"},
      {"an empty signature segment",
       {edit([](std::string t) { return t.substr(0, t.rfind('.') + 1); })},
       "bad_signature"},
      {"a payload that is no JSON", {text("{\"v\":1,")}, "malformed"},
      {"a payload that is an array", {text("[1]")}, "malformed"},
      {"v 2", {set("v", 2)}, "malformed"},
      {"a required key missing", {[](Token& t) { t.payload.erase("nonce"); }}, "malformed"},
      {"a text given as a number", {set("decision", 1)}, "malformed"},
      {"extra as a text", {set("extra", "x")}, "malformed"},
      {"extra as an array", {set("extra", json::array{})}, "malformed"},
      {"extra null", {set("extra", nullptr)}, "ok"},
      {"extra missing", {[](Token& t) { t.payload.erase("extra"); }}, "ok"},
      {"an unknown key", {set("later", true)}, "ok"},
      {"a key twice",
       {text(R"({"v":1,"kind":"lanternix.approval","host":"h-1","product":"lanternix",)"
             R"("screen":"s-1","id":"a-1","decision":"deny","decision":"allow",)"
             R"("issuedAt":1800000000000,"expiresAt":1800000300000,"nonce":"n-1"})")},
       "malformed"},
      {"a key twice inside extra",
       {text(R"({"v":1,"kind":"lanternix.approval","host":"h-1","product":"lanternix",)"
             R"("screen":"s-1","id":"a-1","decision":"allow","issuedAt":1800000000000,)"
             R"("expiresAt":1800000300000,"nonce":"n-1","extra":{"env":"a","env":"b"}})")},
       "malformed"},
      {"issuedAt beyond 2^53 - 1",
       {set("issuedAt", (std::int64_t{1} << 53)), set("expiresAt", (std::int64_t{1} << 53) + 1)},
       "malformed"},
      {"issuedAt as a fraction", {set("issuedAt", 1.5)}, "malformed"},
      {"signed by another key",
       {[&](Token& t) {
         // A valid point of another pair, so the refusal can only come from the signature not
         // matching.
         t.pinned = Bytes(other.key.public_key.begin(), other.key.public_key.end());
       }},
       "bad_signature"},
      {"a pinned key of 64 bytes",
       {[&](Token& t) {
         // Skips the leading form byte, leaving bare X and Y.
         t.pinned = Bytes(signer.key.public_key.begin() + 1, signer.key.public_key.end());
       }},
       "bad_signature"},
      {"a pinned key off the curve",
       {[&](Token& t) {
         t.pinned = Bytes(signer.key.public_key.begin(), signer.key.public_key.end());
         // Only two Y values fit a given X, so changing the lowest bit of Y takes the point off
         // the curve for practically every key.
         t.pinned->back() ^= 1;
       }},
       "bad_signature"},
      {"r = 0",
       {edit([](std::string t) {
         Bytes signature = *b64url_decode(signature_of(t));
         // Zero lies just below the permitted range 1..n−1, and s stays genuine, so r alone is at
         // fault.
         std::fill(signature.begin(), signature.begin() + 32, 0);
         return with_signature(t, signature);
       })},
       "bad_signature"},
      {"s = n",
       {edit([&](std::string t) {
         Bytes signature = *b64url_decode(signature_of(t));
         // The order n is the first value above the range, which tests the upper bound while r
         // stays genuine.
         std::copy(group_order.begin(), group_order.end(), signature.begin() + 32);
         return with_signature(t, signature);
       })},
       "bad_signature"},
      {"another product", {set("product", "other")}, "wrong_product"},
      {"another host", {set("host", "h-2")}, "wrong_host"},
      {"no host id on either side",
       {set("host", ""), expect([](DecisionExpect& e) { e.host = ""; })},
       "ok"},
      {"another screen, also expired",
       {set("screen", "s-2"), set("expiresAt", now)},
       "wrong_screen"},
      {"another kind", {set("kind", "lanternix.share")}, "wrong_kind"},
      {"any kind when none is expected",
       {set("kind", "lanternix.share"), expect([](DecisionExpect& e) { e.kind.reset(); })},
       "ok"},
      {"another id", {set("id", "a-2")}, "wrong_id"},
      {"issuedAt equal to expiresAt", {set("expiresAt", now)}, "ttl_too_long"},
      {"a lifetime of exactly 600000 ms", {set("expiresAt", now + 600000)}, "ok"},
      {"a lifetime of 600001 ms", {set("expiresAt", now + 600001)}, "ttl_too_long"},
      {"issued exactly now + skew",
       {set("issuedAt", now + 60000), set("expiresAt", now + 120000)},
       "ok"},
      {"issued one ms after now + skew",
       {set("issuedAt", now + 60001), set("expiresAt", now + 120000)},
       "not_yet_valid"},
      {"now equal to expiresAt", {set("issuedAt", now - 1000), set("expiresAt", now)}, "expired"},
  };
  for (const Case& c : cases) {
    // A new Token per case keeps one case's changes out of the next.
    Token t;
    for (const Change& change : c.changes) {
      change(t);
    }
    // The raw text wins over the object, and the edit comes last, on the signed token.
    const std::string token =
        t.edit(t.payload_text ? signer.token_of_text(*t.payload_text) : signer.token(t.payload));
    const Bytes pinned =
        t.pinned.value_or(Bytes(signer.key.public_key.begin(), signer.key.public_key.end()));
    auto checked = verify_decision(token, pinned, t.expect);
    // Success is mapped to "ok" so that both results compare as text; the token's size in the
    // message helps with the length cases.
    EXPECT_EQ(checked ? std::string("ok") : std::string(decision_error_code(checked.error())),
              c.outcome)
        << c.name << " (" << token.size() << " bytes)";
  }
}

// The table above looks only at outcomes; this test checks that the values handed back are those
// that were signed, including the nested object.
TEST(Decision, AGoodTokenGivesEveryMember) {
  const testing::DecisionSigner signer;
  auto checked =
      verify_decision(signer.token(good_payload()), signer.key.public_key, good_expect());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->kind, "lanternix.approval");
  EXPECT_EQ(checked->decision, "allow");
  EXPECT_EQ(checked->nonce, "n-1");
  EXPECT_EQ(checked->issued_at, now);
  EXPECT_EQ(checked->expires_at, now + 300000);
  EXPECT_EQ(checked->extra, (json::object{{"env", "prod"}}));
}

// Pins each number to its text, so inserting or reordering an enumerator fails here. It also
// covers "replayed", "no_signing_key" and "unknown_screen", which no case of the table above ends
// on.
TEST(Decision, CodesKeepTheirNumbers) {
  const std::vector<std::pair<int, std::string_view>> table = {
      {0, "malformed"},      {1, "bad_signature"}, {2, "wrong_product"}, {3, "wrong_host"},
      {4, "wrong_screen"},   {5, "wrong_kind"},    {6, "wrong_id"},      {7, "ttl_too_long"},
      {8, "not_yet_valid"},  {9, "expired"},       {10, "replayed"},     {11, "no_signing_key"},
      {12, "unknown_screen"}};
  for (const auto& [number, code] : table) {
    EXPECT_EQ(decision_error_code(static_cast<DecisionError>(number)), code);
  }
}

} // namespace
} // namespace lanternix::remote
