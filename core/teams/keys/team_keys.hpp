// The data keys of a team workspace as they travel: a key sealed to one device (a grant), the
// keyring document of every key this computer holds, and the recovery blob that wraps the master
// key under a recovery code's key and the keyring under the master key.
#pragma once

#include "core/rpc_error.hpp"
#include "seal/keys.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The key of (workspace, key scope, slot, epoch) held here; none when missing or unreadable.
std::optional<seal::SecretKey> load_key(Core& core, std::string_view workspace_id,
                                        std::string_view key_scope, std::string_view slot,
                                        std::int64_t epoch);

// {objectId, deviceId, slot, epoch, sealed, granter, auth}: the key sealed to the device's
// public key (standard Base64) under the grant context, with this computer's public key as the
// granter and the authenticator its identity key makes for that recipient (seal/grant_auth.hpp).
// "bad_request" "bad device public key" for a key text that is not 32 bytes, the invalid-key
// text for a low-order key.
Rpc<boost::json::object> seal_to_device(Core& core, std::string_view workspace_id,
                                        std::string_view object_id, std::string_view slot,
                                        std::int64_t epoch, std::string_view device_id,
                                        std::string_view device_public_key,
                                        const seal::SecretKey& key);

// {"envs": {scope: {"read", "write", "epoch"}}, "team": {epoch: key}} of the newest read and
// write keys per scope and every team key held for the workspace; never fails.
boost::json::object held_keys_json(Core& core, std::string_view workspace_id);

// {"v": 1, "w": master key under the recovery key, "keys": keyring under the master key}.
std::string seal_recovery_blob(const seal::SecretKey& recovery_key,
                               const seal::SecretKey& master_key,
                               const boost::json::object& keyring);

// The keyring document sealed under the master key (the blob's "keys").
std::string seal_keyring(const seal::SecretKey& master_key, const boost::json::object& keyring);

// Standard Base64 without padding of a key.
std::string key_b64(const seal::SecretKey& key);

} // namespace lanternix::core
