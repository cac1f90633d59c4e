// The one write path of stored objects (connections, tunnels, pipelines): the checks that decide
// whether an object may be written, the data keys that seal its bodies, the sealing itself, the
// cloud push of a team object and the object row; plus the pinned fingerprints.
//
// A Personal workspace seals every object of an environment under that environment's key pair;
// in a team workspace every connection and tunnel has its own pair and a pipeline rides on its
// connection's. A team change is accepted by the cloud before the row is written. Nothing here
// emits an event: callers reload the workspace afterwards.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/store.hpp"
#include "core/workspaces/workspace.hpp"
#include "seal/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The one statement that writes an object row (ws, id, env_id, type, epoch, sealed_read,
// sealed_write, version, updated_at, updated_by, meta); it also revives a soft-deleted row.
inline constexpr std::string_view put_object_sql =
    "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, sealed_write, version, "
    "deleted, updated_at, updated_by, meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?) "
    "ON CONFLICT(ws, id) DO UPDATE SET env_id = excluded.env_id, type = excluded.type, "
    "epoch = excluded.epoch, sealed_read = excluded.sealed_read, "
    "sealed_write = excluded.sealed_write, version = excluded.version, deleted = 0, "
    "updated_at = excluded.updated_at, updated_by = excluded.updated_by, meta = excluded.meta";

// ---- data keys ----

// The newest epoch held for (workspace, key owner, slot); none without a key. A store failure is
// an error, never "no key": a caller taking it for one would make a new key over the stored one.
Rpc<std::optional<std::int64_t>> key_max_epoch(Core& core, std::string_view workspace_id,
                                               std::string_view key_owner, std::string_view slot);
Rpc<void> store_key(Core& core, std::string_view workspace_id, std::string_view key_owner,
                    std::string_view slot, std::int64_t epoch, const seal::SecretKey& key);
// The environment's newest read epoch; a fresh read and write key at epoch 1 when it has none.
Rpc<std::int64_t> ensure_env_keys(Core& core, std::string_view workspace_id,
                                  std::string_view env_id);
// A fresh read and write key at epoch 1 for the key owner.
Rpc<std::int64_t> create_object_keys(Core& core, std::string_view workspace_id,
                                     std::string_view key_owner);

// ---- sealing ----

struct SealedBodies {
  std::string read;                 // unpadded Base64 of the sealed read body
  std::optional<std::string> write; // likewise, when a write body was given
};

// "forbidden" when this computer lacks the read key ("This computer doesn't hold this
// connection's key yet") or, with a write body, the write key.
Rpc<SealedBodies> seal_object_bodies(Core& core, std::string_view workspace_id,
                                     std::string_view object_id, std::string_view type,
                                     std::string_view key_owner, std::int64_t epoch,
                                     const boost::json::value& read,
                                     const std::optional<boost::json::value>& write);

// ---- checks ----

// The environment exists; an existing object of this id is the member's; the member has access
// to the environment; a non-empty tunnel id names a tunnel the member owns.
Rpc<void> check_conn_target(Core& core, const RequestScope& scope, std::string_view object_id,
                            std::string_view env_id, const std::optional<std::string>& tunnel_id);

// Passes only for the owner; the refusal names them.
Rpc<void> require_object_owner(Core& core, const RequestScope& scope, std::string_view object_id);

// ---- saving ----

struct ObjectSave {
  std::string id;
  std::string env_id;
  std::string type; // "connection", "tunnel" or "pipeline"
  boost::json::value read;
  std::optional<boost::json::value> write;
};

// Seals and (team) pushes the object, then upserts its row; an id already used by an object of
// another type is refused.
boost::asio::awaitable<Rpc<void>> save_object(std::shared_ptr<Core> core, RequestScope scope,
                                              ObjectSave save);

// ---- pins ----

Rpc<void> pin_put(Store& store, std::string_view kind, std::string_view target,
                  std::string_view fingerprint);
// Removing a pin that does not exist is no error.
Rpc<void> unpin(Store& store, std::string_view kind, std::string_view target);
// Pins the copy of an object to what the object it was copied from is pinned to, when anything.
Rpc<void> copy_pin(Store& store, std::string_view kind, std::string_view from, std::string_view to);

// {id, name, protected, aiPolicy}, or null.
boost::json::value env_summary_json(const EnvRec* env);

} // namespace lanternix::core
