// The open SSH tunnels of the pool, by tunnel key ("{tunnelId}|{workspaceId}"): at most one
// shared `Tunnel` per tunnel and workspace.
//
// The map only keeps what the tunnel code (tunnel_pool.hpp) decides; it counts removals so that
// an open that read the tunnel's setup before a close cannot store a tunnel made from it. Its mutex
// is held for one lookup, insertion or removal and never across a wait; a removed tunnel is handed
// back to the caller, who shuts it down, so nothing here ever waits for the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lanternix::tunnel {
class Tunnel;
}

namespace lanternix::core {

using TunnelHandle = std::shared_ptr<tunnel::Tunnel>;

class TunnelMap {
public:
  // A new reference to the key's tunnel, or null.
  TunnelHandle find(std::string_view key) const;

  // What an open takes before it reads the tunnel's setup: any removal of the tunnel from then
  // on (a close, a saved change, a dropped workspace, a sign-out) makes the mark stale.
  struct OpenMark {
    std::uint64_t all = 0;    // removals not tied to one tunnel
    std::uint64_t tunnel = 0; // removals of this tunnel
  };
  OpenMark open_mark(std::string_view tunnel_id) const;
  // Stores the tunnel under the key, replacing any tunnel there, unless the mark went stale: a
  // close wins over an open that was in flight while it ran. Answers whether it stored.
  bool store_unless_closed(std::string key, std::string_view tunnel_id, const OpenMark& mark,
                           TunnelHandle tunnel);

  using Taken = std::vector<std::pair<std::string, TunnelHandle>>;
  // Removes the tunnel in every workspace and answers what went with its keys.
  Taken take_tunnel(std::string_view tunnel_id);
  // Removes every tunnel whose key satisfies `matches` and answers them with their keys.
  Taken take_where(const std::function<bool(std::string_view key)>& matches);

private:
  Taken take_locked(const std::function<bool(std::string_view key)>& matches);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, TunnelHandle> tunnels_;
  std::uint64_t removals_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> tunnel_removals_;
};

} // namespace lanternix::core
