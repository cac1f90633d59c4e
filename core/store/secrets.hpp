// Named secrets and environment keys in the store, sealed with the vault key.
//
// A row holds the unpadded standard Base64 text of a symmetric envelope bound to a context (the
// secret's name, or the key's workspace, environment, slot and epoch), so a value copied under
// another name or slot does not open. A row that does not open reads as missing; nothing is
// repaired or deleted. A failure of the store is an error, never "no such secret": a caller that
// took it for missing could make a new secret over the stored one.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/store.hpp"
#include "seal/keys.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// ---- rows ----

// The statements of `secret_put` and `secret_delete`, for a caller that writes a secret inside a
// transaction of its own: (name, enc) and (name).
inline constexpr std::string_view secret_put_sql =
    "INSERT INTO secrets (k, enc) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET enc = excluded.enc";
inline constexpr std::string_view secret_delete_sql = "DELETE FROM secrets WHERE k = ?";

// The `enc` text; nothing when the row is missing.
Rpc<std::optional<std::string>> secret_get(Store& store, std::string_view name);
Rpc<void> secret_put(Store& store, std::string_view name, std::string_view enc);
// A missing row is no error.
Rpc<void> secret_delete(Store& store, std::string_view name);

// ---- sealing ----

// Decodes Base64 with the standard alphabet, padded or not.
std::optional<std::vector<unsigned char>> base64_bytes(std::string_view text);

// The opened bytes; nothing when the text is not Base64 or the envelope does not open with this
// key and context.
std::optional<std::vector<unsigned char>> open_sealed_b64(seal::KeyView key, std::string_view enc,
                                                          std::string_view context);

// The text form of `plaintext` sealed with the key under the context.
std::string seal_b64(seal::KeyView key, std::string_view plaintext, std::string_view context);

// A secret's value opened with the vault key under the secret's name; nothing when it does not
// open or is not UTF-8.
std::optional<std::string> secret_open_str(seal::KeyView vault_key, std::string_view enc,
                                           std::string_view name);

// Reads and opens the named secret; nothing when missing or when it does not open.
Rpc<std::optional<std::string>> secret_read(Store& store, seal::KeyView vault_key,
                                            std::string_view name);
// Seals the value under the secret's name and stores it.
Rpc<void> secret_write(Store& store, seal::KeyView vault_key, std::string_view name,
                       std::string_view value);

// ---- environment keys ----

// The 32-byte key of that slot and epoch; nothing when the row is missing, the store fails, the
// envelope does not open or holds another length.
std::optional<seal::SecretKey> load_env_key(Store& store, seal::KeyView vault_key,
                                            std::string_view workspace_id, std::string_view env_id,
                                            std::string_view slot, int64_t epoch);

struct KeySlot {
  std::string env_id;
  std::string slot;
  int64_t epoch = 0;
};
inline constexpr std::string_view key_slots_sql =
    "SELECT env_id, slot, epoch FROM keys WHERE ws = ?";
// Row reader of `key_slots_sql`.
sqlite::Result<KeySlot> collect_key_slots(const sqlite::Statement& row);

// ---- moving to another vault key ----

// Seals again with `to` every secret and environment key that opens only with `from`; rows that
// open with `to` already, or with neither, stay as they are. Safe to repeat. Answers how many
// rows moved, or the first store failure (the rows before it have moved).
Rpc<std::size_t> migrate_vault_key(Store& store, seal::KeyView from, seal::KeyView to);

} // namespace lanternix::core
