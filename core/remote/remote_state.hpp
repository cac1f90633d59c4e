// core/remote/: remote access from paired tablets: the running host and its screens.
//
// The slot in `Core` of the running remote-access host for tablets: none at boot, set while
// remote access runs.
#pragma once

#include <memory>
#include <shared_mutex>

namespace lanternix::core {

class RemoteHost;

struct RemoteSlot {
  mutable std::shared_mutex mutex;
  std::shared_ptr<RemoteHost> host;
};

} // namespace lanternix::core
