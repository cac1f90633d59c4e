// The connection pool's record in `Core`: the shared engine handles of saved connections by pool
// key, the open SSH tunnels by tunnel key, the open locks that let one task at a time open a key,
// and the live states of connections and tunnels with the "conn" and "tunnel" events that report
// each change.
//
// The boot builds it empty with the emitter handle the events go through, with no workspace
// attached. Each map has a mutex of its own, held for one lookup, insertion, removal or scan and
// never across a wait; no method holds two of them, and events go out after the live map's mutex
// is released. Opening, keys and account choice are pool.hpp's; the record only keeps what they
// decide. The pool makes no access check.
#pragma once

#include "core/connections/tunnel_map.hpp"
#include "core/rpc_error.hpp"
#include "engines/engine_params.hpp"
#include "engines/error.hpp"
#include "tunnel/async_mutex.hpp"
#include "tunnel/ssh_target.hpp"
#include "tunnel/tunnel_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanternix::engines {
struct Engine;
}

namespace lanternix::core {

class Events;

using EngineHandle = std::shared_ptr<const engines::Engine>;

// Opens one engine client for the parameters (they stay alive until the open ends).
using EngineOpener = std::function<boost::asio::awaitable<engines::EngineResult<EngineHandle>>(
    const engines::ConnParams&)>;

// Signs in to an SSH host and answers the tunnel.
using TunnelOpener =
    std::function<boost::asio::awaitable<std::expected<TunnelHandle, tunnel::TunnelError>>(
        tunnel::SshTarget)>;

class ConnPool {
public:
  explicit ConnPool(std::shared_ptr<Events> emitter_handle);
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  std::shared_ptr<Events> emitter; // sends unscoped events only

  // How the pool and the connection tests open a client: `engines::connect`. Tests may replace
  // it before the first request, to watch the opens or stand in for a server.
  EngineOpener open_engine;

  // How tunnels are opened: `tunnel::open_tunnel`; tests may replace it like `open_engine`.
  TunnelOpener open_tunnel;
  // The open SSH tunnels; opened, closed and shut down by tunnel_pool.hpp.
  TunnelMap tunnels;

  // ---- engine handles by pool key ----

  // A new reference to the key's handle, or null.
  EngineHandle find(std::string_view key) const;
  // Stores the handle under the key, replacing any handle there.
  void store(std::string key, EngineHandle engine);

  // What an open takes before it reads the connection's setup: any removal of the connection's
  // handles from then on (a close, a saved change, a dropped workspace) makes the mark stale.
  struct OpenMark {
    std::uint64_t all = 0;  // removals not tied to one connection
    std::uint64_t conn = 0; // removals of this connection's handles
  };
  OpenMark open_mark(std::string_view conn_id) const;
  // Stores the handle like `store` unless the mark went stale: a close wins over an open that
  // was in flight while it ran. Answers whether it stored.
  bool store_unless_closed(std::string key, std::string_view conn_id, const OpenMark& mark,
                           EngineHandle engine);
  bool any_with_prefix(std::string_view prefix) const;
  // Removes every handle whose key starts with the prefix; answers how many went.
  std::size_t remove_with_prefix(std::string_view prefix);
  // Removes every handle whose key ends with the suffix; answers the keys that went.
  std::vector<std::string> remove_with_suffix(std::string_view suffix);
  // Removes every handle; answers the keys that went.
  std::vector<std::string> remove_all();

  // ---- open locks ----

  // The key's lock, made unlocked on first use and kept for the pool's life.
  std::shared_ptr<tunnel::AsyncMutex> open_lock(const std::string& key);

  // ---- live states ----

  // Stores {state, error} under "{kind}:{id}" ("closed" removes it) and, when that changed
  // anything, emits the event named by the kind: {connId or tunnelId, state, error}.
  void set_live_state(std::string_view kind, std::string_view id, std::string_view state,
                      const std::optional<RpcError>& error);
  // {conns: {id: state}, tunnels: {id: state}}.
  boost::json::object live_json() const;
  // The (kind, id) of every live key, split at its first colon.
  std::vector<std::pair<std::string, std::string>> live_entries() const;

private:
  mutable std::mutex conns_mutex_;
  std::unordered_map<std::string, EngineHandle> conns_;
  // Removal counts under `conns_mutex_`: a removal by one connection's prefix bumps that
  // connection's count, every other removal `removals_`.
  std::uint64_t removals_ = 0;
  std::unordered_map<std::string, std::uint64_t> conn_removals_;
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<tunnel::AsyncMutex>> open_locks_;
  mutable std::mutex live_mutex_;
  std::map<std::string, boost::json::value, std::less<>> live_; // ordered: stable answers
};

} // namespace lanternix::core
