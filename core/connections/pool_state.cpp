/*
 * Keeps the pool's handles, open locks and live states in memory and settles races between opening
 * and closing. Removals raise counters; an open copies them with open_mark, connects without
 * holding a mutex, and passes the copy to store_unless_closed, which pools the handle only if the
 * counters still match. Live states are separate from the handles: set_live_state compares with
 * the stored value and sends an event only for a difference, so callers may repeat a state freely.
 */
#include "core/connections/pool_state.hpp"

#include "core/events.hpp"
#include "engines/engine.hpp"
#include "tunnel/tunnel.hpp"

namespace lanternix::core {

namespace json = boost::json;

ConnPool::ConnPool(std::shared_ptr<Events> emitter_handle)
    : emitter(std::move(emitter_handle)), open_engine(engines::connect),
      open_tunnel(tunnel::open_tunnel) {}

EngineHandle ConnPool::find(std::string_view key) const {
  std::lock_guard lock(conns_mutex_);
  auto found = conns_.find(std::string(key));
  // The reference is copied under the mutex, so a removal right afterwards cannot destroy the
  // engine the caller received.
  return found == conns_.end() ? nullptr : found->second;
}

void ConnPool::store(std::string key, EngineHandle engine) {
  // Looks at no mark, so it pools the handle even if a close ran in the meantime.
  std::lock_guard lock(conns_mutex_);
  conns_.insert_or_assign(std::move(key), std::move(engine));
}

ConnPool::OpenMark ConnPool::open_mark(std::string_view conn_id) const {
  std::lock_guard lock(conns_mutex_);
  auto found = conn_removals_.find(std::string(conn_id));
  // A connection never removed has no entry and counts as 0; its first removal makes that 1, which
  // differs from the mark.
  return OpenMark{removals_, found == conn_removals_.end() ? 0 : found->second};
}

bool ConnPool::store_unless_closed(std::string key, std::string_view conn_id, const OpenMark& mark,
                                   EngineHandle engine) {
  // Comparison and insertion share one lock; otherwise a removal could slip in between and the
  // closed handle would be pooled.
  std::lock_guard lock(conns_mutex_);
  auto found = conn_removals_.find(std::string(conn_id));
  const std::uint64_t conn = found == conn_removals_.end() ? 0 : found->second;
  // With a mark of {2, 0}, closing this connection gives conn 1 and dropping a workspace gives all
  // 3; either one refuses the handle.
  if (removals_ != mark.all || conn != mark.conn) {
    return false;
  }
  conns_.insert_or_assign(std::move(key), std::move(engine));
  return true;
}

bool ConnPool::any_with_prefix(std::string_view prefix) const {
  std::lock_guard lock(conns_mutex_);
  for (const auto& [key, engine] : conns_) {
    if (key.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

std::size_t ConnPool::remove_with_prefix(std::string_view prefix) {
  std::lock_guard lock(conns_mutex_);
  // A connection's prefix is its id and "|" (pool.hpp's `conn_prefix`); any other prefix may
  // span connections.
  if (prefix.ends_with('|') && prefix.find('|') == prefix.size() - 1) {
    // "c1|" has its first bar at its last index, 2, and counts for c1; "c1|read|" has it at 2 but
    // ends at 7, so it takes the general counter. The count rises even when nothing is erased,
    // because an open in flight is not in the map yet.
    ++conn_removals_[std::string(prefix.substr(0, prefix.size() - 1))];
  } else {
    ++removals_;
  }
  return std::erase_if(conns_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

std::vector<std::string> ConnPool::remove_with_suffix(std::string_view suffix) {
  std::vector<std::string> removed;
  std::lock_guard lock(conns_mutex_);
  // Keys of opens in flight are unknown here, so the marks of all of them go stale.
  ++removals_;
  std::erase_if(conns_, [&](const auto& entry) {
    if (!entry.first.ends_with(suffix)) {
      return false;
    }
    removed.push_back(entry.first);
    return true;
  });
  return removed;
}

std::vector<std::string> ConnPool::remove_all() {
  std::vector<std::string> removed;
  std::lock_guard lock(conns_mutex_);
  ++removals_;
  for (const auto& [key, engine] : conns_) {
    removed.push_back(key);
  }
  conns_.clear();
  return removed;
}

std::shared_ptr<tunnel::AsyncMutex> ConnPool::open_lock(const std::string& key) {
  std::lock_guard lock(locks_mutex_);
  // Created and filled under one lock, so two first callers of a key get the same mutex.
  auto& slot = open_locks_[key];
  if (!slot) {
    slot = std::make_shared<tunnel::AsyncMutex>();
  }
  return slot;
}

void ConnPool::set_live_state(std::string_view kind, std::string_view id, std::string_view state,
                              const std::optional<RpcError>& error) {
  std::string key = std::string(kind) + ":" + std::string(id);
  json::value error_json = error ? json::value(rpc_error_json(*error)) : json::value(nullptr);
  {
    std::lock_guard lock(live_mutex_);
    if (state == "closed") {
      // Nothing was recorded, so closing it again sends no event.
      if (live_.erase(key) == 0) {
        return;
      }
    } else {
      // Takes a copy of error_json, since the event payload below still needs it.
      json::value next = json::object{{"state", state}, {"error", error_json}};
      auto [slot, inserted] = live_.try_emplace(key, next);
      if (!inserted) {
        // State and error are compared together: the same "error" state with a different error is
        // a change.
        if (slot->second == next) {
          return;
        }
        slot->second = std::move(next);
      }
    }
  }
  json::object payload;
  payload[kind == "conn" ? "connId" : "tunnelId"] = id;
  payload["state"] = state;
  payload["error"] = std::move(error_json);
  emitter->send_event(kind, std::move(payload), std::nullopt);
}

json::object ConnPool::live_json() const {
  json::object conns;
  json::object tunnels;
  std::lock_guard lock(live_mutex_);
  for (const auto& [key, value] : live_) {
    std::string_view name = key;
    if (name.starts_with("conn:")) {
      // 5 and 7 are the lengths of "conn:" and "tunnel:", which leaves the bare id.
      conns[name.substr(5)] = value;
    } else if (name.starts_with("tunnel:")) {
      tunnels[name.substr(7)] = value;
    }
  }
  return json::object{{"conns", std::move(conns)}, {"tunnels", std::move(tunnels)}};
}

std::vector<std::pair<std::string, std::string>> ConnPool::live_entries() const {
  std::vector<std::pair<std::string, std::string>> entries;
  std::lock_guard lock(live_mutex_);
  for (const auto& [key, value] : live_) {
    // Every key was made as "{kind}:{id}".
    auto colon = key.find(':');
    // An id with a colon of its own stays whole: "conn:a:b" gives "conn" and "a:b".
    entries.emplace_back(key.substr(0, colon), key.substr(colon + 1));
  }
  return entries;
}

} // namespace lanternix::core
