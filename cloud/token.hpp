// The payload of a cloud token. The token is a JWT minted by the vendor's site; the desktop only
// reads what it says about the session (user id, expiry, teams) and never verifies it: the
// workspace API checks every token it is handed.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

namespace lanternix::cloud {

// The second dot-separated part, base64url with or without trailing "=", read as JSON; null when
// there is no such part or it is not base64url or not JSON.
boost::json::value jwt_payload(std::string_view token);

} // namespace lanternix::cloud
