// core/accounts/: the Claude accounts the agent signs in with, the model endpoints and the status
// of the Claude Code program. It uses core/store for what it keeps.
//
// The last known status of the Claude Code program, as the status refresh reported it, and how
// many probes have started and ended: a path set a moment ago is probed in the background, and
// a turn started meanwhile waits for that probe rather than acting on the status before it.
#pragma once

#include "base/async/watch.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <shared_mutex>

namespace lanternix::core {

struct ClaudeStatus {
  mutable std::shared_mutex mutex; // guards `status` and the two counts
  boost::json::value status = boost::json::object{{"installed", false}, {"loggedIn", false}};
  std::uint64_t probes_started = 0;
  std::uint64_t probes_ended = 0;
  base::WatchCell<std::uint64_t> ended_cell{0}; // `probes_ended`, for waiters
};

} // namespace lanternix::core
