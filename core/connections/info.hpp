// What "conn.open" and "conn.test" report of a server: the kind, version, TLS protection and
// capability words an engine handle learned when it connected, the tunnel it goes through and
// which of the connection's accounts it signed in with.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

namespace lanternix::engines {
struct Engine;
}

namespace lanternix::core {

// {kind, version, major, minor, tls: {encrypted, fingerprint, verified}, caps (by word),
// viaTunnel, account: "read" or "write"}.
boost::json::object server_info_json(const engines::Engine& engine,
                                     const std::optional<std::string>& tunnel_name, bool write);

} // namespace lanternix::core
