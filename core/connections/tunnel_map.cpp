#include "core/connections/tunnel_map.hpp"

namespace lanternix::core {

TunnelHandle TunnelMap::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = tunnels_.find(std::string(key));
  return found == tunnels_.end() ? nullptr : found->second;
}

void TunnelMap::store(std::string key, TunnelHandle tunnel) {
  std::lock_guard lock(mutex_);
  tunnels_.insert_or_assign(std::move(key), std::move(tunnel));
}

std::vector<std::pair<std::string, TunnelHandle>>
TunnelMap::take_where(const std::function<bool(std::string_view key)>& matches) {
  std::vector<std::pair<std::string, TunnelHandle>> taken;
  std::lock_guard lock(mutex_);
  for (auto entry = tunnels_.begin(); entry != tunnels_.end();) {
    if (matches(entry->first)) {
      taken.emplace_back(entry->first, std::move(entry->second));
      entry = tunnels_.erase(entry);
    } else {
      ++entry;
    }
  }
  return taken;
}

} // namespace lanternix::core
