/*
 * Holds an atomic flag, false at start, that threads set and read without locking.
 */
#include "agent/lang.hpp"

#include <atomic>

namespace lanternix::agent {

namespace {
std::atomic<bool> english_flag{false};
}

void set_english(bool english) {
  english_flag.store(english);
}
bool english() {
  return english_flag.load();
}

} // namespace lanternix::agent
