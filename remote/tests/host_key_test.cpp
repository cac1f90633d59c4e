// The host identity as it is stored: the record's exact form, and every check a stored key must
// pass before the host uses it.
#include "base/json_text.hpp"
#include "remote/b64url.hpp"
#include "remote/host_key.hpp"
#include "remote/tests/outcome.hpp"

#include <boost/json/parse.hpp>
#include <functional>
#include <gtest/gtest.h>

namespace lanternix::remote {
namespace {

namespace json = boost::json;

// Builds a pair from a 32-byte big-endian scalar that is zero but for its last byte. Pass 1 or
// more: zero is no P-256 private key, and there would be no secret to read.
HostKey key_of_scalar(unsigned char last) {
  Bytes d(32, 0);
  d.back() = last;
  auto secret = secret_key_from_bytes(d);
  EXPECT_TRUE(secret.has_value());
  return HostKey{*secret, public_key_of(*secret)};
}

TEST(HostKey, RecordHasTheStoredFormAndLoadsBack) {
  const HostKey key = key_of_scalar(1);
  // The record is compared as text, so the order of its members counts as well as their values.
  const json::object record = host_key_record(key);
  // d = 1: the public key is the curve's base point G.
  EXPECT_EQ(
      base::to_json_text(record),
      R"({"jwk":{"key_ops":["deriveBits"],"ext":true,"kty":"EC",)"
      R"("x":"axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY",)"
      R"("y":"T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU","crv":"P-256",)"
      R"("d":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE"},)"
      R"("pub":"BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU"})");
  auto loaded = load_host_key(record);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->public_key, key.public_key);
  EXPECT_EQ(loaded->secret, key.secret);
}

TEST(HostKey, FreshPairsLoadBack) {
  // Scalar 1 above is mostly zero bytes; a random pair takes the same way through the record and
  // back with no such special form.
  const auto pair = generate_key_pair();
  auto loaded = load_host_key(host_key_record(HostKey{pair.secret, pair.public_key}));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key, pair.public_key);
}

TEST(HostKey, StoredKeysThatDoNotLoad) {
  const json::object good = host_key_record(key_of_scalar(3));
  // A good key in its own right, so the row that borrows its `pub` can fail only because the two
  // halves of the record disagree.
  const json::object other = host_key_record(key_of_scalar(4));
  // One below the order n of the curve. The table refuses n itself and the end of the test loads
  // this one, which together fix the upper bound of a private key.
  const std::string n_minus = "_____wAAAAD__________7zm-q2nF56E87nKwvxjJVA";
  using Edit = std::function<void(json::object&)>;
  // Gives a reference, so an edit through it changes the record itself. It throws when `jwk` is
  // not an object, so the rows that remove or replace `jwk` work on the record directly.
  auto jwk = [](json::object& record) -> json::object& { return record["jwk"].as_object(); };
  // Each row breaks one thing in a good record and names the exact reason expected. With x and y
  // swapped, `d` and `pub` are still right, so only a check of x and y against the key made from
  // `d` can catch it.
  const struct {
    const char* why;
    Edit edit;
    std::string reason;
  } table[] = {
      {"no jwk", [](json::object& r) { r.erase("jwk"); }, "no jwk"},
      {"pub not a text", [](json::object& r) { r["pub"] = 5; }, "no pub"},
      {"kty in lower case", [&](json::object& r) { jwk(r)["kty"] = "ec"; }, "not a P-256 key"},
      {"P-384", [&](json::object& r) { jwk(r)["crv"] = "P-384"; }, "not a P-256 key"},
      {"jwk not an object", [](json::object& r) { r["jwk"] = "x"; }, "not a P-256 key"},
      {"no d", [&](json::object& r) { jwk(r).erase("d"); }, "JWK without d"},
      {"no x", [&](json::object& r) { jwk(r).erase("x"); }, "JWK without x"},
      {"no y", [&](json::object& r) { jwk(r).erase("y"); }, "JWK without y"},
      {"d padded",
       [&](json::object& r) { jwk(r)["d"] = std::string(jwk(r)["d"].as_string()) + "="; },
       "bad base64url"},
      {"d of 33 bytes", [&](json::object& r) { jwk(r)["d"] = b64url(Bytes(33, 1)); },
       "bad private key"},
      {"d zero", [&](json::object& r) { jwk(r)["d"] = b64url(Bytes(32, 0)); }, "bad private key"},
      {"d = n",
       [&](json::object& r) { jwk(r)["d"] = "_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE"; },
       "bad private key"},
      {"x and y swapped", [&](json::object& r) { std::swap(jwk(r)["x"], jwk(r)["y"]); },
       "the JWK's public part is not its key's"},
      {"pub of another key", [&](json::object& r) { r["pub"] = other.at("pub"); },
       "the public key is not the JWK's"},
      {"pub padded", [](json::object& r) { r["pub"] = std::string(r["pub"].as_string()) + "="; },
       "bad base64url"},
  };
  for (const auto& row : table) {
    // Every row edits its own copy, so the damage of one row does not reach the next.
    json::object record = good;
    row.edit(record);
    // A record that loads against expectation gives "loaded", which is no row's reason, so the
    // mismatch shows in the output.
    EXPECT_EQ(failure_of(load_host_key(record), "loaded"), row.reason) << row.why;
  }
  // n − 1 is the largest scalar; key_ops and ext are not read.
  auto secret = secret_key_from_bytes(*b64url_decode(n_minus));
  ASSERT_TRUE(secret.has_value());
  json::object largest = host_key_record(HostKey{*secret, public_key_of(*secret)});
  jwk(largest).erase("key_ops");
  jwk(largest).erase("ext");
  EXPECT_TRUE(load_host_key(largest).has_value());
}

TEST(HostKey, ShortScalarsAreLeftPadded) {
  // With 31 bytes the missing one is taken as a leading zero, so the scalar is still 3. Padding at
  // the end would make it 3 × 256 = 768, a different key.
  Bytes d31(31, 0);
  d31.back() = 3;
  auto secret = secret_key_from_bytes(d31);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(public_key_of(*secret), key_of_scalar(3).public_key);
  // The shortest length taken is 24 bytes. With the 33-byte row of the table above, this puts the
  // accepted lengths at 24 to 32.
  EXPECT_FALSE(secret_key_from_bytes(Bytes(23, 1)).has_value());
  EXPECT_TRUE(secret_key_from_bytes(Bytes(24, 1)).has_value());
}

} // namespace
} // namespace lanternix::remote
