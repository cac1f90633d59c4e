// core/teams/: the vendor cloud as the core uses it: the signed-in session, team workspaces,
// sharing, audit upload and policy review. The cloud library below the core speaks HTTP; this
// folder holds the state and the request handlers.
//
// The cloud session in `Core`: the cached cloud token and the last list of the session's teams,
// each under its own lock; both empty at boot.
#pragma once

#include <boost/json/array.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace lanternix::core {

struct CloudToken; // a short-lived cloud token with its expiry

struct CloudSession {
  std::mutex token_mutex;
  std::shared_ptr<const CloudToken> token;

  std::mutex teams_mutex;
  std::optional<boost::json::array> teams;
};

} // namespace lanternix::core
