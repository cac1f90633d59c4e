// The open SSH tunnels of the pool, by tunnel key ("{tunnelId}|{workspaceId}"): at most one
// shared `Tunnel` per tunnel and workspace.
//
// The map only keeps what the tunnel code (tunnel_pool.hpp) decides. Its mutex is held for one
// lookup, insertion or removal and never across a wait; a removed tunnel is handed back to the
// caller, who shuts it down, so nothing here ever waits for the network.
#pragma once

#include <functional>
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
  // Stores the tunnel under the key, replacing any tunnel there.
  void store(std::string key, TunnelHandle tunnel);
  // Removes every tunnel whose key satisfies `matches` and answers them with their keys.
  std::vector<std::pair<std::string, TunnelHandle>>
  take_where(const std::function<bool(std::string_view key)>& matches);

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TunnelHandle> tunnels_;
};

} // namespace lanternix::core
