// The application identifier: the one name under which the desktop knows this program (the
// keychain item's service, the desktop entry, the single-instance name, the data folder). The
// command-line companion shares it to find the helper tools in the program's data folder.
#pragma once

#include <string_view>

namespace lanternix::base {

inline constexpr std::string_view app_identifier = "dev.lanternix.app";

} // namespace lanternix::base
