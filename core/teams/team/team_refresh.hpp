// The team refresh loop: every period (60 s) each team workspace of the signed-in account held
// on this computer is pulled (unforced), one after another, then the site is asked which OAuth
// grants ended (at most every 240 s); failures are dropped and the next round tries
// again. Between rounds the loop holds the core only weakly, so a core that is shut down ends it.
//
// Its boot task first attaches the cloud client to the workspace layer (from then on team changes
// reach the workspace API) and gives the OAuth side the signed-in session's view of the site. A
// core that never boots its tasks (a test's) keeps the link free for a stand-in of its own.
#pragma once

#include "core/background.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace lanternix::core {

struct Core;

// One round: the unforced pulls, in store order, then the look at ended OAuth grants.
boost::asio::awaitable<void> team_refresh_round(std::shared_ptr<Core> core);

boost::asio::awaitable<void> team_refresh_loop(std::weak_ptr<Core> core);

BootTask team_refresh_boot_task();

} // namespace lanternix::core
