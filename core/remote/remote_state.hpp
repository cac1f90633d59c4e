// core/remote/: remote access from paired tablets: the running host and its screens.
//
// The slot in `Core` of the running remote-access host for tablets: none at boot, set while
// remote access runs.
#pragma once

#include "tunnel/async_mutex.hpp"

#include <memory>
#include <shared_mutex>

namespace lanternix::core {

class RemoteHost;

struct RemoteSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<RemoteHost> host;
  // Held by a tablet's request that the tablet rules judge, from its judgement to its answer:
  // no other tablet request is judged against a record that one is still changing.
  tunnel::AsyncMutex judged_changes;
};

} // namespace lanternix::core
