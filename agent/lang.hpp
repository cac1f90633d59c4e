// The language of the texts the agent code makes for the user: a copy of the interface language
// flag that the core sets together with its own. Texts only the model reads stay English.
#pragma once

#include <string>
#include <string_view>

namespace lanternix::agent {

void set_english(bool english);
bool english();

// The English or the Chinese text, by the flag at the moment of the call.
inline std::string pick(std::string_view zh, std::string_view en) {
  return std::string(english() ? en : zh);
}

} // namespace lanternix::agent
