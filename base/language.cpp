/*
 * Keeps the language in one atomic flag; relaxed order suffices because no other data is published
 * through it.
 */
#include "base/language.hpp"

#include <atomic>

namespace lanternix::base {

namespace {

std::atomic<bool> english{false};

} // namespace

bool language_is_english() {
  return english.load(std::memory_order_relaxed);
}

void set_language_english(bool value) {
  english.store(value, std::memory_order_relaxed);
}

} // namespace lanternix::base
