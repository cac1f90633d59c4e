// Where this program is installed: the folder above the one that holds its file (bin/..). The
// build folder, the folder archive and the package share that layout, so the program's own
// libraries (lib/lanternix) and resources (share/lanternix) are found from it, never from a
// setting.
#pragma once

#include <filesystem>

namespace lanternix::base {

// From the program's own file (/proc/self/exe); the working folder when that cannot be read.
std::filesystem::path program_prefix();

} // namespace lanternix::base
