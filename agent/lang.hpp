// The language of the texts the agent code makes for the user: the process-wide flag of
// base/language.hpp, which the core sets. Texts only the model reads stay English.
#pragma once

#include "base/language.hpp"

#include <string>
#include <string_view>

namespace lanternix::agent {

inline void set_english(bool english) {
  base::set_language_english(english);
}
inline bool english() {
  return base::language_is_english();
}

// The English or the Chinese text, by the flag at the moment of the call.
inline std::string pick(std::string_view zh, std::string_view en) {
  return std::string(english() ? en : zh);
}

} // namespace lanternix::agent
