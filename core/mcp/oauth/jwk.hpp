// The signing keys of the vendor's site as a JSON Web Key Set publishes them, reduced to the keys
// that can check an ES256 signature, and their stored copy.
#pragma once

#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

// Texts kept exactly as received.
struct Jwk {
  std::string kid;
  std::string kty;
  std::optional<std::string> crv;
  std::optional<std::string> x; // base64url, 32 bytes once decoded
  std::optional<std::string> y;
  std::optional<std::string> alg;
  std::optional<std::string> use;

  bool operator==(const Jwk&) const = default;
};

// kty "EC", crv "P-256", alg absent or "ES256", use absent or "sig".
bool jwk_usable(const Jwk& key);

// A key object: text "kid" and "kty", each other member a text or null; other members ignored.
std::optional<Jwk> decode_jwk(const boost::json::value& value);

// The usable keys of a set's "keys" array, in order; elements that do not decode are skipped.
std::vector<Jwk> parse_key_set(const boost::json::array& keys);

// The stored copy: an array of objects with all seven members, absent ones as null.
boost::json::array jwk_list_json(const std::vector<Jwk>& keys);
// Every element must decode; nothing otherwise.
std::optional<std::vector<Jwk>> jwk_list_from_json(const boost::json::value& value);

} // namespace lanternix::core
