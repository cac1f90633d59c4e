// The process-wide message language and the choice of a bilingual text.
//
// Every message the core shows a user is a (Chinese, English) pair kept where it is raised;
// `pick_text` chooses by the flag at the moment of the call. The flag itself is the process-wide
// one of base/language.hpp, which the libraries below the core read too.
#pragma once

#include <string_view>

namespace lanternix::core {

// True means English, false Simplified Chinese (the default).
bool language_is_english();

void set_language_english(bool english);

// The English text when the flag says English, else the Chinese one.
std::string_view pick_text(std::string_view zh, std::string_view en);

} // namespace lanternix::core
