/*
 * Turns a running total of requests into time stamps and counts those inside a sliding window.
 */
#include "agent/runaway.hpp"

#include <fmt/format.h>

namespace lanternix::agent {

// A total rising from 3 to 5 adds two stamps; a stamp exactly one window old is dropped.
bool RunawayGuard::note(std::size_t requests, std::chrono::steady_clock::time_point now) {
  for (; seen_ < requests; ++seen_) {
    times_.push_back(now);
  }
  while (!times_.empty() && now - times_.front() >= limit_.window) {
    times_.pop_front();
  }
  return times_.size() > limit_.limit;
}

std::string runaway_error_text(const RunawayLimit& limit) {
  return fmt::format(
      "Claude Code asked the model more than {} times within {} s without finishing: the turn "
      "was stopped",
      limit.limit, std::chrono::duration_cast<std::chrono::seconds>(limit.window).count());
}

} // namespace lanternix::agent
