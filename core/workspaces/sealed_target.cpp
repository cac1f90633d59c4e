/*
 * Guards a shared connection against being pointed elsewhere by someone who may not change it. A
 * target, made of the connection's own parts and its tunnel's, is compared with up to two records:
 * the copy sealed in the write record, and the one this computer keeps in its store from the first
 * opening. A mismatch gives "target_changed" with both targets; conn_accept_target takes the new
 * one back and updates the sealed copy for an owner, or the local record for anyone else.
 * reseal_tunnel_targets keeps sealed copies in step when a tunnel is saved.
 */
#include "core/workspaces/sealed_target.hpp"

#include "core/core.hpp"
#include "core/params.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;

namespace {

RpcError target_changed(std::string_view conn_id, const ConnBody& body, const json::value& before,
                        const json::value& now) {
  RpcError error = bilingual_error(
      "target_changed",
      "连接“{}”现在指向 {}:{}，但这不是能修改它的人设的：Lanternix 不会连过去，也不会把它保存的"
      "密码发过去。请它的所有者重新保存这个连接",
      "The connection “{}” now points at {}:{}, which nobody who may change it set: Lanternix "
      "won't connect there or send it the stored passwords. Ask its owner to save the connection "
      "again",
      {body.name, body.host, std::to_string(body.port)});
  // Both targets travel with the error so they can be shown side by side; conn_accept_target
  // expects the accepted one back unchanged.
  error.data = json::object{{"connId", conn_id}, {"before", before}, {"now", now}};
  return error;
}

// Every part the sealed copy names is as it is now. A copy sealed by an older version names fewer
// parts (no tunnel, no kind or options); what it lacks is held to where this computer first saw
// it instead.
bool covers(const json::value& sealed, const json::object& now) {
  if (!sealed.is_object()) {
    return false;
  }
  // Goes through the sealed parts only. A sealed {tunnelId: "t1"} covers {tunnelId: "t1", tunnel:
  // null}, but not a target whose tunnelId is "t2".
  for (const auto& [part, value] : sealed.get_object()) {
    const json::value* current = now.if_contains(part);
    if (current == nullptr || *current != value) {
      return false;
    }
  }
  return true;
}

// The copy covers the target and names every part of it.
bool binds_whole(const json::value& sealed, const json::object& now) {
  // Once every sealed part is found in the target, equal sizes mean the same set of parts. In the
  // example above the sizes are 1 and 2, so the copy covers the target without binding the whole
  // of it.
  return covers(sealed, now) && sealed.get_object().size() == now.size();
}

RpcError no_write_account() {
  return bilingual_error("forbidden", "只有这个连接的所有者能确认它的新地址",
                         "Only the connection's owner can confirm where it now points");
}

} // namespace

// The "tunnel" part is always present: null for a direct connection, and also when the tunnel is
// missing or cannot be read here. A target sealed with a readable tunnel therefore no longer
// matches once that tunnel is gone.
json::object sealed_target_of(const Workspace& workspace, const ConnBody& body) {
  json::object target = conn_target_json(body);
  json::value tunnel = nullptr;
  if (body.tunnel_id) {
    const WsObject* object = find_object(workspace, *body.tunnel_id);
    if (object && object->type == "tunnel" && object->read) {
      if (auto read = tunnel_body_from_json(*object->read)) {
        tunnel = tunnel_target_json(*read);
      }
    }
  }
  target["tunnel"] = std::move(tunnel);
  return target;
}

namespace {

// One store entry per workspace, an object from connection id to the target recorded for it.
std::string seen_key(const Workspace& workspace) {
  return "conntargets:" + workspace.id;
}

// Where this computer first opened the connection, as far as the target was recorded then; a
// part recorded by no one yet is recorded now.
Rpc<void> held_to_first_seen(Core& core, const Workspace& workspace, std::string_view conn_id,
                             const json::object& target,
                             const std::function<RpcError(const json::value&)>& changed) {
  auto stored = kv_value(core.store, seen_key(workspace));
  json::object first = stored && stored->is_object() ? stored->get_object() : json::object{};
  const json::value* seen = first.if_contains(conn_id);
  // A connection with no record passes and is recorded below: the first opening on this computer
  // is taken as it comes.
  if (seen && !covers(*seen, target)) {
    return std::unexpected(changed(*seen));
  }
  if (seen && binds_whole(*seen, target)) {
    return {};
  }
  // Either the first record or a partial one being completed. The recorded parts were just found
  // equal, so this adds parts and never replaces a differing one.
  first[conn_id] = target;
  return kv_set_value(core.store, seen_key(workspace), first);
}

RpcError reader_target_changed(std::string_view conn_id, const ConnBody& body,
                               const json::value& before, const json::value& now) {
  RpcError error = bilingual_error(
      "target_changed",
      "连接“{}”现在指向 {}:{}，和这台电脑上次打开它时不一样：只有你接受新地址后，Lanternix 才会连过去",
      "The connection “{}” now points at {}:{}, not where it did when this computer last opened "
      "it: Lanternix connects there only once you accept the new target",
      {body.name, body.host, std::to_string(body.port)});
  // The reader mark tells this case apart from target_changed: here the person can accept the new
  // target for this computer alone.
  error.data =
      json::object{{"connId", conn_id}, {"before", before}, {"now", now}, {"reader", true}};
  return error;
}

} // namespace

// Gives the tunnel the connection was sealed or first seen with, which can differ from the one its
// body names now.
std::optional<std::string> sealed_tunnel_id(Core& core, const Workspace& workspace,
                                            const WsObject& connection) {
  if (connection.type != "connection") {
    return std::nullopt;
  }
  const json::value* target = nullptr;
  std::optional<ConnWrite> write;
  if (connection.write) {
    if (auto read = conn_write_from_json(*connection.write)) {
      write = std::move(*read);
    }
  }
  // A sealed tunnelId of null is still an answer, "direct", and ends the search with none; only a
  // sealed copy without that part falls back to the record in the store.
  if (write && write->target.is_object() && write->target.get_object().contains("tunnelId")) {
    target = &write->target;
  }
  // Has to outlive target, which may point into it.
  auto stored = target ? std::nullopt : kv_value(core.store, seen_key(workspace));
  if (stored && stored->is_object()) {
    target = stored->get_object().if_contains(connection.id);
  }
  const json::value* tunnel = target && target->is_object()
                                  ? target->get_object().if_contains("tunnelId")
                                  : nullptr;
  return tunnel && tunnel->is_string() ? std::optional<std::string>(tunnel->get_string())
                                       : std::nullopt;
}

Rpc<void> check_sealed_target(Core& core, const Workspace& workspace, std::string_view conn_id,
                              const ConnBody& body, const ConnWrite& write) {
  const json::object target = sealed_target_of(workspace, body);
  if (!write.target.is_null()) {
    // A part that differs from the sealed copy is refused at once; the local record cannot
    // overrule the seal.
    if (!covers(write.target, target)) {
      return std::unexpected(target_changed(conn_id, body, write.target, target));
    }
    if (binds_whole(write.target, target)) {
      return {};
    }
  }
  // Reached when nothing was sealed, or when the sealed copy matches but lacks some parts.
  return held_to_first_seen(core, workspace, conn_id, target, [&](const json::value& seen) {
    return target_changed(conn_id, body, seen, target);
  });
}

Rpc<void> check_seen_target(Core& core, const Workspace& workspace, std::string_view conn_id,
                            const ConnBody& body) {
  const json::object target = sealed_target_of(workspace, body);
  return held_to_first_seen(core, workspace, conn_id, target, [&](const json::value& seen) {
    return reader_target_changed(conn_id, body, seen, target);
  });
}

boost::asio::awaitable<RpcResult> conn_accept_target(std::shared_ptr<Core> core, RequestScope scope,
                                                     json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  const json::value& shown = param(params, "target");
  // Filled inside the block and used after it, so that no pointer into the workspace is held while
  // the save is awaited.
  std::optional<ObjectSave> save;
  {
    auto workspace = current_workspace(*core, scope);
    const WsObject* object = find_object(*workspace, *conn_id);
    if (!object || object->type != "connection" || !object->read) {
      co_return std::unexpected(no_write_account());
    }
    // As with a save: only the owner, who alone may change the connection, seals its target.
    // Anyone else keeps, on this computer alone, the target they were shown.
    if (!object->write || !owns_object(*workspace, *object)) {
      auto body = conn_body_from_json(*object->read);
      if (!body) {
        co_return std::unexpected(invalid_data(body.error()));
      }
      const json::object now = sealed_target_of(*workspace, *body);
      auto stored = kv_value(core->store, seen_key(*workspace));
      json::object first = stored && stored->is_object() ? stored->get_object() : json::object{};
      // The target may have moved again since it was shown. The error then carries the present
      // one, with the recorded target as "before", or null if there is no record.
      if (shown != json::value(now)) {
        const json::value* seen = first.if_contains(*conn_id);
        co_return std::unexpected(
            reader_target_changed(*conn_id, *body, seen ? *seen : json::value(nullptr), now));
      }
      // Replaces the old record whole, so the next check_seen_target finds every part equal.
      first[*conn_id] = now;
      if (auto kept = kv_set_value(core->store, seen_key(*workspace), first); !kept) {
        co_return std::unexpected(kept.error());
      }
      if (const auto* close = core->workspaces.links.close_object.get()) {
        (*close)(*core, *conn_id);
      }
      co_return json::object{};
    }
    auto body = conn_body_from_json(*object->read);
    auto write = conn_write_from_json(*object->write);
    if (!body || !write) {
      co_return std::unexpected(invalid_data(!body ? body.error() : write.error()));
    }
    const json::value now = sealed_target_of(*workspace, *body);
    // The person judged one target: a body that moved on since is shown to them again.
    if (shown != now) {
      co_return std::unexpected(target_changed(*conn_id, *body, write->target, now));
    }
    // Only the seal changes; the body and the write account are stored again as they were.
    write->target = now;
    save = ObjectSave{*conn_id, object->env_id, "connection", conn_body_json(*body),
                      json::value(conn_write_json(*write))};
  }
  if (auto stored = co_await save_object(core, scope, std::move(*save)); !stored) {
    co_return std::unexpected(stored.error());
  }
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  // Last, after the new target is stored and loaded, so that whatever opens the connection again
  // finds the accepted target.
  if (const auto* close = core->workspaces.links.close_object.get()) {
    (*close)(*core, *conn_id);
  }
  co_return json::object{};
}

boost::asio::awaitable<Rpc<void>> reseal_tunnel_targets(std::shared_ptr<Core> core,
                                                        RequestScope scope, std::string tunnel_id) {
  // All saves are prepared before the first is awaited, so the loop over the workspace's objects
  // is never suspended halfway.
  std::vector<ObjectSave> saves;
  {
    auto workspace = current_workspace(*core, scope);
    for (const WsObject& object : workspace->objects) {
      // Connections owned by others are skipped, as only their owner may seal them; they keep the
      // old tunnel target until that owner saves them again.
      if (!conn_uses_tunnel(object, tunnel_id) || !object.write ||
          !owns_object(*workspace, object)) {
        continue;
      }
      auto body = conn_body_from_json(*object.read);
      auto write = conn_write_from_json(*object.write);
      // A connection that was never sealed stays that way and is still held to the local record.
      if (!body || !write || !write->target.is_object()) {
        continue;
      }
      // Only the tunnel's part: the rest stays as sealed, so a body someone else pointed
      // elsewhere is still told apart.
      write->target.get_object()["tunnel"] = sealed_target_of(*workspace, *body).at("tunnel");
      saves.push_back(ObjectSave{object.id, object.env_id, "connection", *object.read,
                                 json::value(conn_write_json(*write))});
    }
  }
  for (ObjectSave& save : saves) {
    // Stops at the first failure; the connections saved before it stay resealed in the store.
    if (auto stored = co_await save_object(core, scope, std::move(save)); !stored) {
      co_return stored;
    }
  }
  co_return reload_current_workspace(*core, scope);
}

} // namespace lanternix::core
