// The files a person picked in the desktop's save dialog, so that an export writes only where the
// person chose: a request that names any other path (a tablet's, or a page that was tampered
// with) writes nothing on this computer.
//
// Each chosen path is good for one export within 15 minutes of the choice; the newest 16 choices
// are kept. Paths compare as exact texts.
#pragma once

#include "core/dispatch.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

class SaveChoices {
public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::minutes lifetime{15};
  static constexpr std::size_t kept = 16;

  void remember(std::string path, Clock::time_point now = Clock::now());
  // True, once, for a path chosen within its lifetime; the choice is used up.
  bool take(std::string_view path, Clock::time_point now = Clock::now());

private:
  struct Choice {
    std::string path;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::vector<Choice> choices_; // oldest first
};

// Replaces the table's "app.saveDialog" arm, when it has one, by one that answers the same and
// remembers each chosen path.
void remember_save_choices(MethodTable& table, std::shared_ptr<SaveChoices> choices);

} // namespace lanternix::core
