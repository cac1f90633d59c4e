// Text rules of what users type into saved records and of the ids callers choose.
//
// Names, hosts, user names, database names and fingerprints are trimmed of Unicode white space at
// both ends before they are checked and stored. Ids that callers bring (objects, connections,
// tunnels, tabs) end up in pool keys, store rows, file names and cloud URLs, so an id is taken
// only when it is short and made of a small, separator-free set of characters.
#pragma once

#include "core/rpc_error.hpp"

#include <array>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

// A JSON text trimmed of Unicode white space (the White_Space property) at both ends; none when the
// value is not a text or nothing is left.
std::optional<std::string> trimmed_text(const boost::json::value& value);

// Sixteen bytes as a UUID's text (lower-case hexadecimal, hyphenated), stamped with the version
// and the standard variant.
std::string uuid_text(std::array<unsigned char, 16> bytes, unsigned char version);

// A new random version-4 UUID, lower-case and hyphenated: the id of a new environment,
// connection or tunnel.
std::string new_id();

// Ids of objects and tabs: 1 to 128 bytes of ASCII letters, digits, "-", "_", "." and ":", and
// neither "." nor "..". Such an id never holds "|" (the pool-key separator), "/" or "\".
inline constexpr std::size_t max_id_length = 128;
bool is_safe_id(std::string_view id);

// "bad_request" ("id 不合法" / "Invalid id") for an id that is not safe.
Rpc<void> check_id(std::string_view id);

} // namespace lanternix::core
