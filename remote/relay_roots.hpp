// The public TLS roots the relay's certificate must chain to: a fixed copy of the Mozilla set,
// built into the program (cmake/EmbedRoots.cmake), never the system's certificate store.
#pragma once

#include <string_view>

namespace lanternix::remote {

// Every root as PEM text, one after another.
std::string_view relay_root_certificates();

} // namespace lanternix::remote
