/*
 * Turns keys held in the local store into forms that can leave this computer: a grant sealed to
 * one device's public key, or a keyring document sealed under the master key. Stored keys are read
 * through `load_key`, which passes the vault key to the store's reader. `held_keys_json` collects
 * them into the object that callers then hand to `seal_keyring` or `seal_recovery_blob`. Nothing
 * here writes to the store.
 */
#include "core/teams/keys/team_keys.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "seal/contexts.hpp"
#include "seal/grant_auth.hpp"
#include "seal/key_text.hpp"
#include "seal/sealed_envelope.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>
#include <map>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::string bytes_b64(const std::vector<unsigned char>& bytes) {
  return base::base64_encode(bytes.data(), bytes.size(), base::Padding::without);
}

} // namespace

std::optional<seal::SecretKey> load_key(Core& core, std::string_view workspace_id,
                                        std::string_view key_scope, std::string_view slot,
                                        std::int64_t epoch) {
  return load_env_key(core.store, core.vault_key.bytes(), workspace_id, key_scope, slot, epoch);
}

std::string key_b64(const seal::SecretKey& key) {
  return base::base64_encode(key.data(), seal::key_size, base::Padding::without);
}

Rpc<json::object> seal_to_device(Core& core, std::string_view workspace_id,
                                 std::string_view object_id, std::string_view slot,
                                 std::int64_t epoch, std::string_view device_id,
                                 std::string_view device_public_key, const seal::SecretKey& key) {
  auto bytes = base64_bytes(device_public_key);
  // The length check has to come before the copy: `recipient` has a fixed size, and a longer
  // decoded text would be written past its end.
  if (!bytes || bytes->size() != seal::key_size) {
    return std::unexpected(rpc_error("bad_request", "bad device public key"));
  }
  seal::PublicKey recipient{};
  std::copy(bytes->begin(), bytes->end(), recipient.begin());
  // The same context goes into the seal and into the authenticator, so both are tied to this
  // workspace, object, slot and epoch.
  const std::string context = seal::grant_context(workspace_id, object_id, slot, epoch);
  auto sealed = seal::seal_to_public_key(recipient, key.view(), context);
  if (!sealed) {
    return std::unexpected(rpc_error("bad_request", sealed.error().text()));
  }
  const seal::KeyPair granter = device_key_pair(core);
  // The seal succeeded, so the recipient key is not of low order and the tag exists.
  const seal::Tag tag = *seal::grant_auth_tag(granter, recipient, context, *sealed);
  return json::object{{"objectId", object_id},
                      {"deviceId", device_id},
                      {"slot", slot},
                      {"epoch", epoch},
                      {"sealed", bytes_b64(*sealed)},
                      {"granter", base::base64_encode(granter.public_key.data(), seal::key_size,
                                                      base::Padding::without)},
                      {"auth", seal::b64url_encode_key(seal::KeyView(tag))}};
}

json::object held_keys_json(Core& core, std::string_view workspace_id) {
  json::object envs;
  json::object team;
  // A failed query gives the same two empty objects as a workspace without keys, so callers cannot
  // tell the two cases apart.
  auto rows = core.store.query(key_slots_sql, collect_key_slots, workspace_id);
  if (!rows) {
    return json::object{{"envs", std::move(envs)}, {"team", std::move(team)}};
  }
  // The newest epoch of each scope decides, whatever the row order; its read and write keys go
  // in together.
  std::map<std::string, std::int64_t> newest;
  // Each team epoch that loads is kept under its decimal number. Rows of slots other than team,
  // read and write are passed over.
  for (const KeySlot& row : *rows) {
    if (row.slot == "team") {
      if (auto key = load_key(core, workspace_id, row.env_id, row.slot, row.epoch)) {
        team[std::to_string(row.epoch)] = key_b64(*key);
      }
    } else if (row.slot == "read" || row.slot == "write") {
      // `emplace` leaves an existing entry alone, hence the max: epochs 3, 5, 4 for one scope end
      // at 5.
      auto [at, fresh] = newest.emplace(row.env_id, row.epoch);
      if (!fresh) {
        at->second = std::max(at->second, row.epoch);
      }
    }
  }
  for (const auto& [scope, epoch] : newest) {
    json::object entry;
    for (std::string_view slot : {"read", "write"}) {
      // There is no fallback to an older epoch: with read at 5 and write only at 4, the entry
      // carries the read key alone. A scope where neither key loads gets no entry.
      if (auto key = load_key(core, workspace_id, scope, slot, epoch)) {
        entry[slot] = key_b64(*key);
      }
    }
    if (!entry.empty()) {
      entry["epoch"] = epoch;
      envs[scope] = std::move(entry);
    }
  }
  return json::object{{"envs", std::move(envs)}, {"team", std::move(team)}};
}

std::string seal_keyring(const seal::SecretKey& master_key, const json::object& keyring) {
  const std::string text = base::to_json_text(keyring);
  return bytes_b64(seal::seal_sym(master_key.view(), seal::text_bytes(text), seal::keyring_context));
}

std::string seal_recovery_blob(const seal::SecretKey& recovery_key,
                               const seal::SecretKey& master_key, const json::object& keyring) {
  // Opening takes two steps: the recovery key opens `w`, and the master key found there opens
  // `keys`. The keyring can therefore be resealed under the same master key without the recovery
  // key.
  auto wrapped = seal::seal_sym(recovery_key.view(), master_key.view(), seal::recovery_context);
  json::object blob{{"v", 1}, {"w", bytes_b64(wrapped)}, {"keys", seal_keyring(master_key, keyring)}};
  return base::to_json_text(blob);
}

} // namespace lanternix::core
