#include "core/language.hpp"

#include "agent/lang.hpp"

#include <atomic>

namespace lanternix::core {

namespace {

std::atomic<bool> english{false};

} // namespace

bool language_is_english() { return english.load(std::memory_order_relaxed); }

void set_language_english(bool value) {
    english.store(value, std::memory_order_relaxed);
    agent::set_english(value);
}

std::string_view pick_text(std::string_view zh, std::string_view en) {
    return language_is_english() ? en : zh;
}

} // namespace lanternix::core
