/*
 * Forwards the message-language flag to the base library, so that pick_text and lower layers share
 * one value.
 */
#include "core/language.hpp"

#include "base/language.hpp"

namespace lanternix::core {

bool language_is_english() {
  return base::language_is_english();
}

void set_language_english(bool value) {
  base::set_language_english(value);
}

std::string_view pick_text(std::string_view zh, std::string_view en) {
  return language_is_english() ? en : zh;
}

} // namespace lanternix::core
