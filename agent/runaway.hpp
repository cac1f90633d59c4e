// The guard of a turn against a child that asks the model without end: a model stuck calling a
// tool that fails, or a program that sends its request again and again, makes requests far
// faster than a conversation does. More than `limit` requests within `window` is a runaway, and
// the turn driver ends the turn with `runaway_error_text`.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace lanternix::agent {

struct RunawayLimit {
  std::size_t limit = 100;
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
};

class RunawayGuard {
public:
  explicit RunawayGuard(RunawayLimit limit) : limit_(limit) {}

  // The requests counted so far in the turn, seen at `now`; true once more than the limit fell
  // within the window.
  bool note(std::size_t requests, std::chrono::steady_clock::time_point now);

private:
  RunawayLimit limit_;
  std::size_t seen_ = 0;
  std::deque<std::chrono::steady_clock::time_point> times_; // of the requests still in the window
};

// "Claude Code asked the model more than {limit} times within {seconds} s without finishing: the
// turn was stopped"
std::string runaway_error_text(const RunawayLimit& limit);

} // namespace lanternix::agent
