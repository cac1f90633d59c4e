// Opening a workspace's recovery blob, and reading the documents the recovery flow meets.
//
// The blob holds "w", the keyring key (the workspace master key) sealed under the recovery key
// with `recovery_context`, and "keys", the keyring document sealed under the keyring key with
// `keyring_context`. Fetching the blob, storing the recovered keys and granting them to devices
// are the caller's business; these functions only open and read.
#pragma once

#include "seal/keys.hpp"

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::seal {

using OptionalBytes = std::optional<std::vector<unsigned char>>;

// A team key of the keyring document: the entry name read as the epoch (1 when it is not an
// integer).
struct KeyringTeamKey {
  std::int64_t epoch = 1;
  SecretKey key;
};

// The keys of one key scope (an object or environment id); a slot whose value is not the Base64
// text of 32 bytes is left empty.
struct KeyringScope {
  std::string scope;
  std::int64_t epoch = 1; // the entry's integer "epoch"; 1 when missing, not an integer or too big
  std::optional<SecretKey> read;
  std::optional<SecretKey> write;
};

// The keyring document {"envs": {scope: {"read", "write", "epoch"}}, "team": {epoch: key}}, its
// entries in document order.
struct Keyring {
  std::vector<KeyringScope> envs;
  std::vector<KeyringTeamKey> team;
};

// The blob's wrapped keyring key opened under the recovery key; none when absent or it does not
// open.
OptionalBytes open_recovery_wrapped(const OptionalBytes& wrapped, KeyView recovery_key);

// The blob's sealed keyring document opened under the keyring key; none likewise.
OptionalBytes open_keyring(const OptionalBytes& sealed, KeyView keyring_key);

// The keyring document read from its JSON text; none when absent, not JSON, not an object, or
// "envs"/"team" (each optional) or an envs entry is not an object.
std::optional<Keyring> parse_keyring(const OptionalBytes& bytes);

// Why a recovery did not open, with the message in both languages.
enum class RecoveryFailure {
  not_a_code,   // the typed code does not normalise
  wrong_code,   // the wrapped keyring key does not open under the code's key
  damaged_data, // the keyring key is not 32 bytes, or the keyring does not open or read
};

struct BilingualText {
  std::string_view zh;
  std::string_view en;
};

BilingualText recovery_failure_text(RecoveryFailure failure);

struct RecoveredKeys {
  SecretKey master_key; // the keyring key
  Keyring keyring;
};

// The whole opening of a recovery blob from a typed code: derive the recovery key for the
// workspace, open "w", check it is a key, open and read "keys". `wrapped` and `sealed_keyring`
// are the decoded blob fields (none when missing or not Base64).
std::expected<RecoveredKeys, RecoveryFailure>
open_recovery_blob(std::string_view code, std::string_view workspace_id,
                   const OptionalBytes& wrapped, const OptionalBytes& sealed_keyring);

// One entry of a sync document's "objects" array, as the recovery flow reads it.
struct ObjectEntry {
  std::string id;
  std::string type;
  std::int64_t epoch = 0;
  std::string share; // "none" when the entry has no text under "share"
};

// None unless "id" and "type" are texts and "epoch" is an integer that fits a signed 64-bit
// number (a fraction or a larger number gives none).
std::optional<ObjectEntry> read_object_entry(const boost::json::value& entry);

} // namespace lanternix::seal
