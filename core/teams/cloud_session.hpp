// core/teams/: the vendor cloud as the core uses it: the signed-in session, team workspaces,
// sharing, audit upload and policy review. The cloud library below the core speaks HTTP; this
// folder holds the state and the request handlers.
//
// The cloud session in `Core`: the cached cloud token with its expiry, the last list of the
// session's teams, the refresh lock that keeps ticket exchanges single-flight, and the instants
// the 15 s freshen window is measured from. Each short lock is held only for a copy or an
// assignment, never across a network call; all of it is empty at boot. The periods and limits
// the session's tasks wait for are kept here too, so tests can shorten them.
#pragma once

#include "tunnel/async_mutex.hpp"

#include <atomic>
#include <boost/json/array.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lanternix::core {

// A short-lived cloud token with its expiry.
struct CloudToken {
  std::string jwt;
  std::int64_t expires_at = 0; // whole Unix seconds
};

using SessionInstant = std::chrono::steady_clock::time_point;

// How long the account's tasks wait; the defaults are the program's.
struct SessionTimings {
  std::atomic<std::int64_t> sign_in_limit_ms{300'000}; // browser sign-in, callback included
  std::atomic<std::int64_t> callback_read_ms{5'000};   // one callback request's bytes
  std::atomic<std::int64_t> freshen_window_ms{15'000}; // at most one "account.freshen" refresh
  std::atomic<std::int64_t> team_refresh_ms{60'000};   // the team refresh loop's period
};

struct CloudSession {
  std::mutex token_mutex;
  std::shared_ptr<const CloudToken> token;

  std::mutex teams_mutex;
  std::optional<boost::json::array> teams;

  tunnel::AsyncMutex refresh_lock; // held for one whole ticket exchange

  std::mutex stamps_mutex; // guards the three instants below
  std::optional<SessionInstant> last_success_start;
  std::optional<SessionInstant> last_attempt_start;
  std::optional<SessionInstant> pending_freshen;
  std::atomic<bool> scheduler_running{false};

  SessionTimings timings;
};

} // namespace lanternix::core
