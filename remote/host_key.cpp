/*
 * Turns a host key into its JSON record and rebuilds it from one. Loading treats the scalar "d" as
 * the source: the public point is computed again from it, and the stored "x", "y" and "pub" must
 * all equal that result. The checks run in a fixed order and the first failure's text is returned,
 * so reordering them changes which message a doubly broken record gives.
 */
#include "remote/host_key.hpp"

#include "remote/b64url.hpp"
#include "seal/primitives.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <span>

namespace lanternix::remote {

namespace json = boost::json;

namespace {

using Loaded = std::expected<HostKey, std::string>;

// Null stands for both an absent member and one that is not a string, so a numeric "kty" fails
// exactly like a missing one. The pointer refers into the object and is valid only while that
// lives.
const json::string* text_member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value ? value->if_string() : nullptr;
}

// The decoded member, or the check's reason.
std::expected<Bytes, std::string> jwk_bytes(const json::object& jwk, std::string_view name) {
  const json::string* text = text_member(jwk, name);
  if (text == nullptr) {
    return std::unexpected("JWK without " + std::string(name));
  }
  return b64url_decode(*text);
}

// The scalar of "d"; its decoded bytes are wiped once they are copied into the key.
std::expected<SecretKey, std::string> jwk_secret(const json::object& jwk) {
  auto bytes = jwk_bytes(jwk, "d");
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  auto secret = secret_key_from_bytes(*bytes);
  // The wipe runs for a refused scalar too, because the result is returned only afterwards.
  seal::detail::wipe(*bytes);
  return secret;
}

// The four-iterator form also compares lengths, so an "x" whose leading zero byte was dropped is
// refused, although "d" may be short.
bool same_bytes(const Bytes& bytes, std::span<const unsigned char> expected) {
  return std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end());
}

} // namespace

json::object host_key_record(const HostKey& key) {
  // Byte 0 is the form byte 0x04, X fills bytes 1 to 32 and Y bytes 33 to 64.
  const std::span<const unsigned char> point(key.public_key);
  json::object jwk;
  jwk["key_ops"] = json::array{"deriveBits"};
  jwk["ext"] = true;
  jwk["kty"] = "EC";
  jwk["x"] = b64url(point.subspan(1, 32));
  jwk["y"] = b64url(point.subspan(33, 32));
  jwk["crv"] = "P-256";
  jwk["d"] = b64url(key.secret.view());
  json::object record;
  record["jwk"] = std::move(jwk);
  record["pub"] = b64url(key.public_key);
  return record;
}

Loaded load_host_key(const json::value& record) {
  const json::object* key = record.if_object();
  const json::value* jwk_value = key ? key->if_contains("jwk") : nullptr;
  if (jwk_value == nullptr) {
    return std::unexpected("no jwk");
  }
  const json::string* pub = text_member(*key, "pub");
  if (pub == nullptr) {
    return std::unexpected("no pub");
  }
  const json::object* jwk = jwk_value->if_object();
  const json::string* kty = jwk ? text_member(*jwk, "kty") : nullptr;
  const json::string* crv = jwk ? text_member(*jwk, "crv") : nullptr;
  if (kty == nullptr || *kty != "EC" || crv == nullptr || *crv != "P-256") {
    return std::unexpected("not a P-256 key");
  }
  auto secret = jwk_secret(*jwk);
  if (!secret) {
    return std::unexpected(secret.error());
  }
  // The scalar has passed the range check by now, which public_key_of requires: it faults on any
  // other.
  HostKey loaded{*secret, public_key_of(*secret)};
  auto x = jwk_bytes(*jwk, "x");
  if (!x) {
    return std::unexpected(x.error());
  }
  auto y = jwk_bytes(*jwk, "y");
  if (!y) {
    return std::unexpected(y.error());
  }
  const std::span<const unsigned char> point(loaded.public_key);
  if (!same_bytes(*x, point.subspan(1, 32)) || !same_bytes(*y, point.subspan(33, 32))) {
    return std::unexpected("the JWK's public part is not its key's");
  }
  auto stored_pub = b64url_decode(*pub);
  if (!stored_pub) {
    return std::unexpected(stored_pub.error());
  }
  if (!same_bytes(*stored_pub, point)) {
    return std::unexpected("the public key is not the JWK's");
  }
  return loaded;
}

} // namespace lanternix::remote
