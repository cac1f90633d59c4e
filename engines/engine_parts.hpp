// What every kind's connect hands back besides its client: the facts probed on the server.
#pragma once

#include "engines/tls.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace lanternix::engines {

// Capability words; ordered by word in byte order. A word a kind does not set is absent.
using Caps = std::map<std::string, bool>;

template <typename Client> struct Connected {
  Client client;
  std::string version; // the server's version text as probed
  TlsInfo tls;
  Caps caps;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

} // namespace lanternix::engines
