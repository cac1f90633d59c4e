/*
 * Seals the bodies of stored objects under data keys and writes them as rows, along with the keys
 * and the fingerprint pins. save_object takes one look at the current workspace, checks the id and
 * type, then hands a SaveBase to save_personal or save_team. Both choose a key owner and an epoch,
 * have seal_object_bodies load that key pair from the store, and end in put_object_row; the team
 * path also sends the sealed bodies to the cloud in between. Keys must therefore be stored before
 * anything is sealed under them.
 */
#include "core/workspaces/sealing.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/time.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/contexts.hpp"
#include "seal/sym_envelope.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

RpcError no_read_key() {
  return bilingual_error("forbidden", "这台电脑还没有这个连接的密钥",
                         "This computer doesn't hold this connection's key yet");
}

std::string sealed_text(const seal::SecretKey& key, const json::value& body,
                        std::string_view context) {
  std::string plaintext = base::to_json_text(body);
  auto envelope = seal::seal_sym(key.view(), seal::text_bytes(plaintext), context);
  std::fill(plaintext.begin(), plaintext.end(), '\0');
  return base::base64_encode(envelope, base::Padding::without);
}

// What a save needs of the current workspace, copied so that no lock is held afterwards.
struct SaveBase {
  std::string workspace_id;
  bool team = false;
  Me me;
  // The object as it stood when the save began; empty for an id the workspace does not list, which
  // both save paths treat as a new object.
  std::optional<WsObject> stored;
  // Keeps that view of the workspace alive across the cloud call, since save_team holds a plain
  // reference into it.
  std::shared_ptr<const Workspace> record;
};

// One row for put_object_sql, with the fields in the order the statement binds them, except
// updated_at, which put_object_row fills in. Both save paths initialise it by position, so a field
// that is moved or inserted has to move there too.
struct ObjectRow {
  std::string workspace_id;
  std::string id;
  // The environment the object belongs to, even in a team workspace, where the keys are filed
  // under an object's id instead.
  std::string env_id;
  std::string type;
  // Epoch of the key owner's keys the bodies are sealed under; for a team pipeline that is its
  // connection's epoch.
  std::int64_t epoch = 0;
  SealedBodies sealed;
  std::int64_t version = 0;
  std::optional<std::string> updated_by;
  std::optional<ObjMeta> meta;
};

Rpc<void> put_object_row(Core& core, const ObjectRow& row) {
  std::optional<std::string> meta;
  if (row.meta) {
    meta = base::to_json_text(obj_meta_json(*row.meta));
  }
  // The arguments bind by position. The upsert replaces every column outside the (ws, id) key, so
  // a save without a write body also removes the write body the row had, and a caller who wants to
  // keep it has to pass it again.
  auto written = core.store.execute(
      put_object_sql,
      row.workspace_id, row.id, row.env_id, row.type, row.epoch, row.sealed.read, row.sealed.write,
      row.version, base::rfc3339_now(), row.updated_by, meta);
  if (!written) {
    return std::unexpected(written.error());
  }
  return {};
}

// A row of this id, deleted or not, that holds another kind of object must not be overwritten.
Rpc<void> check_same_type(Core& core, std::string_view workspace_id, const ObjectSave& save) {
  // Asks the table and not the loaded workspace, because the upsert would land on a deleted row as
  // well. The pair (ws, id) is the upsert's conflict key, so there is at most one row and front()
  // is the whole answer.
  auto types = core.store.query(
      "SELECT type FROM objects WHERE ws = ? AND id = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, workspace_id, save.id);
  if (!types) {
    return std::unexpected(types.error());
  }
  if (!types->empty() && types->front() != save.type) {
    return std::unexpected(bilingual_error("bad_request", "这个 id 已经用于另一种对象",
                                           "This id already belongs to another kind of object"));
  }
  return {};
}

// A missing member and an empty text both come out as none, so a connection saved with tunnelId ""
// gets no parent, just like one without the member.
std::optional<std::string> non_empty_text(const json::value& body, std::string_view key) {
  auto text = json_text_member(body, key);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  return text;
}

// Seals under the environment's newest keys, making them on the first save there, and writes the
// row without the cloud. The reference parameters live in save_object's frame, which waits for
// this coroutine; it must not be started detached.
boost::asio::awaitable<Rpc<void>> save_personal(Core& core, const SaveBase& base,
                                                const ObjectSave& save) {
  auto epoch = ensure_env_keys(core, base.workspace_id, save.env_id);
  if (!epoch) {
    co_return std::unexpected(epoch.error());
  }
  auto sealed = seal_object_bodies(core, base.workspace_id, save.id, save.type, save.env_id, *epoch,
                                   save.read, save.write);
  if (!sealed) {
    co_return std::unexpected(sealed.error());
  }
  // The version counts up locally: an object stored at version 4 is written as 5, a new one as 1.
  // The last field stays empty because a Personal row carries no meta.
  ObjectRow row{base.workspace_id,
                save.id,
                save.env_id,
                save.type,
                *epoch,
                std::move(*sealed),
                base.stored ? base.stored->version + 1 : 1,
                base.me.email,
                std::nullopt};
  co_return put_object_row(core, row);
}

// Runs in a fixed order: settle whose keys seal the object, refuse epochs that must not be used,
// seal, gather grants for a new object, ask the cloud, and only then write the row. A refusal at
// any step before the cloud's answer leaves the object row as it was.
boost::asio::awaitable<Rpc<void>> save_team(std::shared_ptr<Core> core, RequestScope scope,
                                            const SaveBase& base, const ObjectSave& save) {
  if (!cloud_attached(*core)) {
    co_return std::unexpected(cloud_unavailable());
  }
  const Workspace& record = *base.record;
  // The other members' computers take this member as the new object's owner on its id's word.
  if (!base.stored && !base.me.member_id.empty() &&
      !id_bound_to(save.id, base.workspace_id, base.me.member_id)) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "团队工作区里的新对象要用这台电脑为它生成的 id：保存时不要指定 id",
        "A new object in a team workspace takes an id this computer makes for it: save it "
        "without an id"));
  }
  std::string key_owner = save.id;
  std::int64_t epoch = 0;
  bool creation = false;
  // A pipeline borrows its connection's keys and epoch, whether it is new or not. So creation
  // stays false even for a new one: it gets no key pair, no grants and no owner in its meta, and
  // whoever has some access to the connection passes this step.
  if (save.type == "pipeline") {
    auto parent_id = json_text_member(save.read, "connId").value_or("");
    const WsObject* parent = find_object(record, parent_id);
    if (!parent || parent->type != "connection") {
      co_return std::unexpected(
          bilingual_error("not_found", "没有这个连接", "Connection not found"));
    }
    if (object_access(record, *parent) == Access::none) {
      co_return std::unexpected(
          bilingual_error("forbidden", "你看不到这个连接", "You can't see this connection"));
    }
    key_owner = parent->id;
    epoch = parent->epoch;
  } else if (!base.stored) {
    creation = true;
    // The pair has to be in the store already here, because seal_object_bodies and the grants
    // below work with key owner and epoch, not with key values. A new object starts at epoch 1.
    auto made = create_object_keys(*core, base.workspace_id, save.id);
    if (!made) {
      co_return std::unexpected(made.error());
    }
    epoch = *made;
  } else {
    if (auto owner = require_object_owner(*core, scope, save.id); !owner) {
      co_return std::unexpected(owner.error());
    }
    // An edit stays on the epoch the row already has; saving never turns keys.
    epoch = base.stored->epoch;
  }
  // Keys of a newer epoch held here mean the row was rolled back: sealing under the older keys
  // would hand the body to whoever still holds them.
  if (auto newest = key_max_epoch(*core, base.workspace_id, key_owner, "read");
      newest && *newest && **newest > epoch) {
    // For example, with a read key of epoch 3 held here and a row that says epoch 2, the save
    // stops before anything is sealed.
    co_return std::unexpected(bilingual_error(
        "tampered", "这个连接在云端的密钥被退回到了旧的版本，没有保存：请先同步",
        "This connection's keys at the cloud were rolled back to an older epoch, so it wasn't "
        "saved: sync first"));
  }
  // Keys a removed member could hold seal nothing new until the removal has turned them.
  if (object_keys_unturned(*core, base.workspace_id, key_owner, epoch)) {
    co_return std::unexpected(removal_unfinished(*core, record));
  }
  auto sealed = seal_object_bodies(*core, base.workspace_id, save.id, save.type, key_owner, epoch,
                                   save.read, save.write);
  if (!sealed) {
    co_return std::unexpected(sealed.error());
  }
  json::array grants;
  // Grants go out in the same request as the new object. An edit or a pipeline sends an empty
  // array.
  if (creation) {
    const auto* make_grants = core->workspaces.links.object_grants.get();
    if (!make_grants) {
      co_return std::unexpected(cloud_unavailable());
    }
    auto made = (*make_grants)(*core, scope, base.workspace_id, key_owner, save.type, epoch);
    if (!made) {
      co_return std::unexpected(made.error());
    }
    grants = std::move(*made);
  }
  // Starting from the stored meta carries the owner and the sharing state through an edit; parent
  // is worked out anew each time, so moving a connection to another tunnel, or to none, shows up
  // here. A tunnel has no parent.
  ObjMeta meta = base.stored ? base.stored->meta : ObjMeta{};
  meta.parent = save.type == "pipeline"     ? non_empty_text(save.read, "connId")
                : save.type == "connection" ? non_empty_text(save.read, "tunnelId")
                                            : std::nullopt;
  if (creation) {
    meta.owner = base.me.member_id;
  }
  // The version this save was built on, 0 for a new object. It goes to the cloud as baseVersion
  // and is used again below, with the reply, to get the version for the row.
  std::int64_t base_version = base.stored ? base.stored->version : 0;
  json::object body{{"envId", save.env_id},
                    {"type", save.type},
                    {"epoch", epoch},
                    {"sealedRead", sealed->read},
                    {"sealedWrite", sealed->write ? json::value(*sealed->write) : nullptr},
                    {"baseVersion", base_version},
                    {"parentId", meta.parent ? json::value(*meta.parent) : nullptr},
                    {"grants", std::move(grants)}};
  std::string path =
      "/v1/workspaces/" + url_encode(base.workspace_id) + "/objects/" + url_encode(save.id);
  CloudRequest request{"PUT", path, body};
  auto reply = co_await cloud_change(core, scope, std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  // These last changes to the meta are for the local row only; the request body was built from it
  // earlier and carries just the parent.
  meta.updated_by = base.me.email;
  if (creation) {
    meta.share = "owner";
  }
  ObjectRow row{base.workspace_id,
                save.id,
                save.env_id,
                save.type,
                epoch,
                std::move(*sealed),
                version_after(*reply, base_version),
                base.me.email,
                std::move(meta)};
  if (auto written = put_object_row(*core, row); !written) {
    co_return written;
  }
  // A new object has brought new keys, so an admin's recovery blob is pushed again when that link
  // is set. The result is not looked at: by now the object is saved, and the save is reported as
  // done either way.
  if (creation && base.me.is_admin) {
    if (const auto* push = core->workspaces.links.push_recovery_blob.get()) {
      co_await (*push)(core, base.workspace_id);
    }
  }
  co_return Rpc<void>{};
}

} // namespace

Rpc<std::optional<std::int64_t>> key_max_epoch(Core& core, std::string_view workspace_id,
                                               std::string_view key_owner, std::string_view slot) {
  // The env_id column holds the key owner's id: an environment in a Personal workspace, a
  // connection or tunnel in a team one. MAX over no matching rows still returns one row, holding
  // NULL, so "no key" normally arrives as an empty value inside a row and not as an empty result.
  auto rows = core.store.query(
      "SELECT MAX(epoch) FROM keys WHERE ws = ? AND env_id = ? AND slot = ?",
      [](const sqlite::Statement& row) { return row.column_opt_int(0); }, workspace_id, key_owner,
      slot);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  return rows->empty() ? std::nullopt : rows->front();
}

Rpc<void> store_key(Core& core, std::string_view workspace_id, std::string_view key_owner,
                    std::string_view slot, std::int64_t epoch, const seal::SecretKey& key) {
  // The key is stored sealed under the vault key, in a context naming the same four values that
  // identify the row.
  std::string enc =
      seal_b64(core.vault_key.bytes(),
               std::string_view(reinterpret_cast<const char*>(key.data()), seal::key_size),
               seal::key_context(workspace_id, key_owner, slot, epoch));
  // Storing again for the same owner, slot and epoch replaces the key, and bodies sealed under the
  // old one can't be opened with the new.
  auto written =
      core.store.execute("INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES (?, ?, ?, ?, ?) "
                         "ON CONFLICT(ws, env_id, slot, epoch) DO UPDATE SET enc = excluded.enc",
                         workspace_id, key_owner, slot, epoch, enc);
  if (!written) {
    return std::unexpected(written.error());
  }
  return {};
}

Rpc<std::int64_t> create_object_keys(Core& core, std::string_view workspace_id,
                                     std::string_view key_owner) {
  // Writes both slots at epoch 1 without looking for existing keys. Because store_key overwrites,
  // a caller must know that the owner has none yet, as ensure_env_keys finds out first.
  for (std::string_view slot : {"read", "write"}) {
    if (auto stored = store_key(core, workspace_id, key_owner, slot, 1, seal::SecretKey::random());
        !stored) {
      return std::unexpected(stored.error());
    }
  }
  return 1;
}

Rpc<std::int64_t> ensure_env_keys(Core& core, std::string_view workspace_id,
                                  std::string_view env_id) {
  auto epoch = key_max_epoch(core, workspace_id, env_id, "read");
  if (!epoch) {
    return std::unexpected(epoch.error());
  }
  // Only the read slot is asked, and its newest epoch is used for both bodies.
  if (*epoch) {
    return **epoch;
  }
  return create_object_keys(core, workspace_id, env_id);
}

Rpc<SealedBodies> seal_object_bodies(Core& core, std::string_view workspace_id,
                                     std::string_view object_id, std::string_view type,
                                     std::string_view key_owner, std::int64_t epoch,
                                     const json::value& read,
                                     const std::optional<json::value>& write) {
  auto read_key =
      load_env_key(core.store, core.vault_key.bytes(), workspace_id, key_owner, "read", epoch);
  if (!read_key) {
    return std::unexpected(no_read_key());
  }
  // The key is looked up by key_owner but the context names object_id, so a pipeline sealed under
  // its connection's keys still has a context of its own, and the read and write bodies differ in
  // theirs.
  SealedBodies out{sealed_text(*read_key, read, object_context(object_id, type, "read")), {}};
  if (write) {
    auto write_key =
        load_env_key(core.store, core.vault_key.bytes(), workspace_id, key_owner, "write", epoch);
    if (!write_key) {
      return std::unexpected(bilingual_error("forbidden", "这台电脑没有这个连接的读写密钥",
                                             "This computer doesn't hold this connection's "
                                             "read-write key"));
    }
    out.write = sealed_text(*write_key, *write, object_context(object_id, type, "write"));
  }
  return out;
}

Rpc<void> require_object_owner(Core& core, const RequestScope& scope, std::string_view object_id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, object_id);
  if (!object) {
    return std::unexpected(bilingual_error("not_found", "没有这个对象", "Not found"));
  }
  if (owns_object(*workspace, *object)) {
    return {};
  }
  std::optional<std::string> owner;
  if (object->meta.owner) {
    owner = member_label(*workspace, *object->meta.owner);
  }
  // Without a recorded owner, or a label for them, the message falls back to a general phrase.
  std::string name =
      owner.value_or(std::string(pick_text("创建它的人", "the person who created it")));
  if (object->type == "tunnel") {
    return std::unexpected(bilingual_error("forbidden",
                                           "这条 SSH 隧道是 {} 的：只有 TA 可以修改、移动、删除它",
                                           "This SSH tunnel is {}'s: only they can change, move "
                                           "or delete it",
                                           {name}));
  }
  return std::unexpected(bilingual_error(
      "forbidden", "这个连接是 {} 共享给你的：只有 TA 可以修改、移动、删除或改共享",
      "{} shared this connection with you: only they can change, move, delete or share it",
      {name}));
}

Rpc<void> check_conn_target(Core& core, const RequestScope& scope, std::string_view object_id,
                            std::string_view env_id, const std::optional<std::string>& tunnel_id) {
  auto workspace = current_workspace(core, scope);
  if (!find_env(*workspace, env_id)) {
    return std::unexpected(bilingual_error("not_found", "没有这个环境", "Environment not found"));
  }
  // An id that is not in the workspace yet belongs to a new connection and has no owner to check;
  // require_object_owner would answer "not_found" for it.
  if (find_object(*workspace, object_id)) {
    if (auto owner = require_object_owner(core, scope, object_id); !owner) {
      return owner;
    }
  }
  if (env_access(*workspace, env_id) == Access::none) {
    return std::unexpected(bilingual_error("forbidden", "你没有这个环境的访问权限",
                                           "You have no access to this environment"));
  }
  // Both a missing id and an empty one mean a direct connection.
  if (tunnel_id && !tunnel_id->empty()) {
    const WsObject* tunnel = find_object(*workspace, *tunnel_id);
    if (!tunnel || tunnel->type != "tunnel") {
      return std::unexpected(bilingual_error("not_found", "没有这条隧道", "Tunnel not found"));
    }
    if (!owns_object(*workspace, *tunnel)) {
      return std::unexpected(bilingual_error(
          "bad_request", "连接只能经由你自己的 SSH 隧道（别人共享给你的隧道只能随他的连接使用）",
          "A connection can only go through your own SSH tunnel (one shared with you works "
          "only with its owner's connections)"));
    }
  }
  return {};
}

boost::asio::awaitable<Rpc<void>> save_object(std::shared_ptr<Core> core, RequestScope scope,
                                              ObjectSave save) {
  // The id is checked before it reaches a query or a cloud path. Environment, access and tunnel
  // are not looked at here; check_conn_target answers for those.
  if (auto id = check_id(save.id); !id) {
    co_return id;
  }
  SaveBase base;
  base.record = current_workspace(*core, scope);
  base.workspace_id = base.record->id;
  base.team = base.record->team;
  base.me = base.record->me;
  if (const WsObject* stored = find_object(*base.record, save.id)) {
    base.stored = *stored;
  }
  // Has to come before either path, since both end in an upsert that would overwrite the type.
  if (auto same = check_same_type(*core, base.workspace_id, save); !same) {
    co_return same;
  }
  if (!base.team) {
    co_return co_await save_personal(*core, base, save);
  }
  co_return co_await save_team(core, std::move(scope), base, save);
}

Rpc<void> pin_put(Store& store, std::string_view kind, std::string_view target,
                  std::string_view fingerprint) {
  // One fingerprint per kind and target: pinning again replaces the earlier one.
  auto written = store.execute("INSERT INTO pins (kind, target, fp) VALUES (?, ?, ?) "
                               "ON CONFLICT(kind, target) DO UPDATE SET fp = excluded.fp",
                               kind, target, fingerprint);
  if (!written) {
    return std::unexpected(written.error());
  }
  return {};
}

Rpc<void> unpin(Store& store, std::string_view kind, std::string_view target) {
  auto removed = store.execute("DELETE FROM pins WHERE kind = ? AND target = ?", kind, target);
  if (!removed) {
    return std::unexpected(removed.error());
  }
  return {};
}

Rpc<void> copy_pin(Store& store, std::string_view kind, std::string_view from,
                   std::string_view to) {
  // When the source has no pin nothing is written, and a pin the destination already has stays.
  if (auto fp = pin_get(store, kind, from)) {
    return pin_put(store, kind, to, *fp);
  }
  return {};
}

json::value env_summary_json(const EnvRec* env) {
  if (!env) {
    return nullptr;
  }
  return json::object{{"id", env->id},
                      {"name", env->name},
                      {"protected", env->is_protected},
                      {"aiPolicy", env->ai_policy}};
}

} // namespace lanternix::core
