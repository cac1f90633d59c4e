/*
 * Turns a typed recovery code and two sealed byte strings into a workspace's keys.
 * open_recovery_blob runs a chain in which each step supplies the key for the next: code and
 * workspace id give the recovery key, that opens the master key, and the master key opens the
 * keyring JSON. The step that fails decides the RecoveryFailure. The JSON readers check types
 * before every access, so an unexpected type gives a default or none instead of an exception.
 */
#include "seal/recovery.hpp"

#include "base/base64.hpp"
#include "seal/codes.hpp"
#include "seal/contexts.hpp"
#include "seal/primitives.hpp"
#include "seal/sym_envelope.hpp"

#include <boost/json.hpp>
#include <charconv>

namespace lanternix::seal {

namespace json = boost::json;

namespace {

// Drops the reason open_sym gives, so an absent envelope, one that is too short and one under
// another key all look the same to the caller.
OptionalBytes open_under(const OptionalBytes& envelope, KeyView key, std::string_view context) {
  if (!envelope) {
    return std::nullopt;
  }
  auto plain = open_sym(key, *envelope, context);
  if (!plain) {
    return std::nullopt;
  }
  return std::move(*plain);
}

std::optional<SecretKey> key_of(const json::value* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const json::string& text = value->get_string();
  auto bytes = base::base64_decode(std::string_view(text.data(), text.size()));
  auto key = key_from_bytes(bytes);
  if (bytes) {
    // Wiped only after key_from_bytes has read them, and also when they did not make a key.
    detail::wipe(*bytes);
  }
  return key;
}

std::int64_t epoch_of_name(std::string_view name) {
  std::int64_t epoch = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), epoch);
  // The whole name must be a number: "7" gives 7, while "7a", an empty name, "+7" and a value
  // beyond 64 bits give 1. A leading minus is accepted.
  return ec == std::errc() && end == name.data() + name.size() ? epoch : 1;
}

// A signed 64-bit integer as the JSON reader holds it; a number beyond that range arrives as
// unsigned, a fraction as double.
std::optional<std::int64_t> int64_of(const json::value* value) {
  if (value != nullptr && value->is_int64()) {
    return value->get_int64();
  }
  return std::nullopt;
}

// Strict about structure but lenient about keys: an envs entry that is not an object refuses the
// whole document, while a bad key text only leaves its slot empty.
std::optional<Keyring> read_keyring(const json::object& doc) {
  Keyring keyring;
  const json::value* envs = doc.if_contains("envs");
  const json::value* team = doc.if_contains("team");
  if ((envs != nullptr && !envs->is_object()) || (team != nullptr && !team->is_object())) {
    return std::nullopt;
  }
  if (envs != nullptr) {
    for (const auto& [scope, entry] : envs->get_object()) {
      if (!entry.is_object()) {
        return std::nullopt;
      }
      const json::object& slots = entry.get_object();
      // An epoch of 2.5 or the text "3" becomes 1 here, whereas read_object_entry refuses an entry
      // with such an epoch.
      keyring.envs.push_back(
          KeyringScope{std::string(scope), int64_of(slots.if_contains("epoch")).value_or(1),
                       key_of(slots.if_contains("read")), key_of(slots.if_contains("write"))});
    }
  }
  if (team != nullptr) {
    for (const auto& [name, value] : team->get_object()) {
      // A value that is not a key is skipped. Names are not checked for clashes after conversion:
      // "1" and "x" both become epoch 1, and both stay in the list.
      if (auto key = key_of(&value)) {
        keyring.team.push_back(KeyringTeamKey{epoch_of_name(name), *key});
      }
    }
  }
  return keyring;
}

} // namespace

OptionalBytes open_recovery_wrapped(const OptionalBytes& wrapped, KeyView recovery_key) {
  return open_under(wrapped, recovery_key, recovery_context);
}

OptionalBytes open_keyring(const OptionalBytes& sealed, KeyView keyring_key) {
  return open_under(sealed, keyring_key, keyring_context);
}

std::optional<Keyring> parse_keyring(const OptionalBytes& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  // With an error code passed in, bad JSON is reported through ec instead of thrown; text left
  // over after the document counts as an error too.
  json::value doc = json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), ec);
  if (ec || !doc.is_object()) {
    return std::nullopt;
  }
  return read_keyring(doc.get_object());
}

BilingualText recovery_failure_text(RecoveryFailure failure) {
  switch (failure) {
  case RecoveryFailure::not_a_code:
    return {"恢复码格式不对", "That doesn't look like a recovery code"};
  case RecoveryFailure::wrong_code:
    return {"恢复码不对", "Wrong recovery code"};
  case RecoveryFailure::damaged_data:
    // Leaves the switch for the return below it, which also answers for a value outside the enum.
    break;
  }
  return {"恢复数据损坏", "The recovery data is damaged"};
}

std::expected<RecoveredKeys, RecoveryFailure>
open_recovery_blob(std::string_view code, std::string_view workspace_id,
                   const OptionalBytes& wrapped, const OptionalBytes& sealed_keyring) {
  auto recovery = recovery_key(code, workspace_id);
  if (!recovery) {
    return std::unexpected(RecoveryFailure::not_a_code);
  }
  OptionalBytes opened = open_recovery_wrapped(wrapped, *recovery);
  // A missing or truncated wrapped key ends here as well, since open_under does not tell these
  // cases apart from a code that does not match.
  if (!opened) {
    return std::unexpected(RecoveryFailure::wrong_code);
  }
  std::optional<SecretKey> master = key_from_bytes(opened);
  // The wipe stands between reading the key and checking it, so the opened bytes are cleared on
  // the failure path too.
  detail::wipe(*opened);
  if (!master) {
    return std::unexpected(RecoveryFailure::damaged_data);
  }
  OptionalBytes document = open_keyring(sealed_keyring, *master);
  // An absent document passes through parse_keyring as none, so the single keyring check below
  // covers both a failed opening and a failed reading.
  std::optional<Keyring> keyring = parse_keyring(document);
  if (document) {
    detail::wipe(*document);
  }
  if (!keyring) {
    return std::unexpected(RecoveryFailure::damaged_data);
  }
  return RecoveredKeys{*master, std::move(*keyring)};
}

std::optional<ObjectEntry> read_object_entry(const json::value& entry) {
  const json::object* object = entry.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const json::value* id = object->if_contains("id");
  const json::value* type = object->if_contains("type");
  auto epoch = int64_of(object->if_contains("epoch"));
  if (id == nullptr || !id->is_string() || type == nullptr || !type->is_string() || !epoch) {
    return std::nullopt;
  }
  const json::value* share = object->if_contains("share");
  return ObjectEntry{std::string(id->get_string()), std::string(type->get_string()), *epoch,
                     share != nullptr && share->is_string() ? std::string(share->get_string())
                                                            : std::string("none")};
}

} // namespace lanternix::seal
