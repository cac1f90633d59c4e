// core/remote/: remote access from paired tablets: the running host and its screens.
//
// The slot in `Core` of the running remote-access host for tablets: none at boot, set while
// remote access runs.
#pragma once

#include "tunnel/async_mutex.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace lanternix::core {

class RemoteHost;

struct RemoteSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<RemoteHost> host;
  // Held by a tablet's request that changes what the tablet rules judge, from its judgement to
  // its answer, one lock per workspace: no other such request there is judged against a record
  // one is still changing. (Tests and exports change nothing and take none.)
  std::mutex judged_mutex;
  std::map<std::string, std::shared_ptr<tunnel::AsyncMutex>> judged_changes; // by workspace id
};

} // namespace lanternix::core
