// core/accounts/: the Claude accounts the agent signs in with, the model endpoints and the status
// of the Claude Code program. It uses core/store for what it keeps.
//
// The last known status of the Claude Code program, as the status refresh reported it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <shared_mutex>

namespace lanternix::core {

struct ClaudeStatus {
  mutable std::shared_mutex mutex;
  boost::json::value status = boost::json::object{{"installed", false}, {"loggedIn", false}};
};

} // namespace lanternix::core
