// The work of the Claude accounts that other parts of the core start before the accounts
// themselves are part of the program: each slot is set once, at start-up, by the accounts; while
// it is empty the step does what the core alone can (see `effective_model_choice`).
#pragma once

#include "core/scope.hpp"
#include "core/set_once.hpp"
#include "core/store/prefs.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

struct AccountHooks {
  // Probes the Claude Code program again and stores its status; the answer is dropped.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>)>> refresh_claude;
  // The model choice in force for the request's workspace.
  SetOnce<std::function<boost::json::value(Core&, const RequestScope&, const Prefs&)>>
      effective_model;
  // Re-checks the agent accounts of a workspace's account scope and emits "accounts".
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, std::string)>>
      recheck_accounts;
};

// The model choice in force: the accounts' answer, or the settings' own choice while the slot is
// empty.
boost::json::value effective_model_choice(Core& core, const RequestScope& scope,
                                          const Prefs& prefs);

} // namespace lanternix::core
