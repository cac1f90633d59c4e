// The periodic look at which of the user's cloud grants the vendor's site has ended, so that
// their tokens are refused here (kv `oauth_ended`). Run by the team refresh loop.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace lanternix::core {

struct Core;

// Asks at most once in 240 s and only while a cloud account is signed in; a failed request or
// store write leaves the list as it was.
boost::asio::awaitable<void> check_ended_grants(Core& core);

} // namespace lanternix::core
