/*
 * Converts signing keys between JSON and `Jwk` and decides which of them can be used for ES256.
 * Two readers share `decode_jwk` but differ in strictness: `parse_key_set` takes a published set
 * and drops what it can't use, while `jwk_list_from_json` takes the stored copy and gives up on
 * the first bad element. `jwk_list_json` writes the form that the second one reads, so a list
 * survives the round trip unchanged.
 */
#include "core/mcp/oauth/jwk.hpp"

#include <boost/json/value.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Absent and null are both no value; any other type does not decode.
bool read_optional(const json::object& object, std::string_view name,
                   std::optional<std::string>& into) {
  const auto* member = object.if_contains(name);
  // `into` stays untouched here, so a member that is absent or null ends as an empty optional.
  if (member == nullptr || member->is_null()) {
    return true;
  }
  if (!member->is_string()) {
    return false;
  }
  into = std::string(member->get_string());
  return true;
}

json::value optional_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

} // namespace

bool jwk_usable(const Jwk& key) {
  // An absent `crv` compares unequal to "P-256" and rules the key out, whereas `alg` and `use` may
  // be absent. The comparisons are case-sensitive: "ec" or "p-256" doesn't pass.
  return key.kty == "EC" && key.crv == "P-256" && (!key.alg || *key.alg == "ES256") &&
         (!key.use || *key.use == "sig");
}

std::optional<Jwk> decode_jwk(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const auto* kid = object->if_contains("kid");
  const auto* kty = object->if_contains("kty");
  if (kid == nullptr || !kid->is_string() || kty == nullptr || !kty->is_string()) {
    return std::nullopt;
  }
  Jwk key{std::string(kid->get_string()), std::string(kty->get_string())};
  // One member of the wrong type, such as a number as "x", discards the whole key instead of
  // leaving that member empty.
  const bool decoded = read_optional(*object, "crv", key.crv) &&
                       read_optional(*object, "x", key.x) && read_optional(*object, "y", key.y) &&
                       read_optional(*object, "alg", key.alg) &&
                       read_optional(*object, "use", key.use);
  if (!decoded) {
    return std::nullopt;
  }
  return key;
}

std::vector<Jwk> parse_key_set(const json::array& keys) {
  std::vector<Jwk> usable;
  for (const auto& element : keys) {
    auto key = decode_jwk(element);
    // Skipping keeps one foreign key, for example an RSA one, from costing the set its usable
    // keys.
    if (key && jwk_usable(*key)) {
      usable.push_back(std::move(*key));
    }
  }
  return usable;
}

json::array jwk_list_json(const std::vector<Jwk>& keys) {
  json::array list;
  for (const auto& key : keys) {
    // Absent members are written as null, which `read_optional` turns back into an empty optional.
    list.push_back(json::object{{"kid", key.kid},
                                {"kty", key.kty},
                                {"crv", optional_json(key.crv)},
                                {"x", optional_json(key.x)},
                                {"y", optional_json(key.y)},
                                {"alg", optional_json(key.alg)},
                                {"use", optional_json(key.use)}});
  }
  return list;
}

std::optional<std::vector<Jwk>> jwk_list_from_json(const json::value& value) {
  const auto* array = value.if_array();
  if (array == nullptr) {
    return std::nullopt;
  }
  std::vector<Jwk> keys;
  for (const auto& element : *array) {
    auto key = decode_jwk(element);
    if (!key) {
      // A partly readable copy counts as no copy at all. An empty array is different: it gives an
      // empty list, which `stored_keys` checks for itself.
      return std::nullopt;
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

} // namespace lanternix::core
