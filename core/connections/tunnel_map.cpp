/*
 * Holds the open tunnels under one mutex and settles the race between an open and a close by
 * counting removals. An open takes open_mark first, connects without the lock and finishes in
 * store_unless_closed, which compares the counts again. take_tunnel and take_where raise a count
 * and erase in the same locked step.
 */
#include "core/connections/tunnel_map.hpp"

namespace lanternix::core {

TunnelHandle TunnelMap::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = tunnels_.find(std::string(key));
  return found == tunnels_.end() ? nullptr : found->second;
}

TunnelMap::OpenMark TunnelMap::open_mark(std::string_view tunnel_id) const {
  std::lock_guard lock(mutex_);
  auto found = tunnel_removals_.find(tunnel_id);
  return OpenMark{removals_, found == tunnel_removals_.end() ? 0 : found->second};
}

bool TunnelMap::store_unless_closed(std::string key, std::string_view tunnel_id,
                                    const OpenMark& mark, TunnelHandle tunnel) {
  std::lock_guard lock(mutex_);
  auto found = tunnel_removals_.find(tunnel_id);
  const std::uint64_t removed = found == tunnel_removals_.end() ? 0 : found->second;
  // With a mark of {2, 0}, a take_tunnel of this tunnel raises its count to 1 and the store is
  // refused; closing another tunnel alone changes neither number.
  if (removals_ != mark.all || removed != mark.tunnel) {
    return false;
  }
  tunnels_.insert_or_assign(std::move(key), std::move(tunnel));
  return true;
}

TunnelMap::Taken TunnelMap::take_tunnel(std::string_view tunnel_id) {
  const std::string prefix = std::string(tunnel_id) + "|";
  std::lock_guard lock(mutex_);
  // Counted even when nothing is stored yet, so an open still in flight is refused as well.
  ++tunnel_removals_[std::string(tunnel_id)];
  return take_locked([&](std::string_view key) { return key.starts_with(prefix); });
}

TunnelMap::Taken TunnelMap::take_where(const std::function<bool(std::string_view key)>& matches) {
  std::lock_guard lock(mutex_);
  ++removals_;
  return take_locked(matches);
}

TunnelMap::Taken TunnelMap::take_locked(const std::function<bool(std::string_view key)>& matches) {
  Taken taken;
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
