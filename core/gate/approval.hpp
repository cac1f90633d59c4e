// The approval step of the write gate: an MCP client's write that needs a person's approval waits
// here for the answer, given on this computer or on a paired tablet, or for its deadline.
//
// The gate hands over everything the approval shows (the caller, the environment, the statement
// and the read handle for the row estimate) and acts on the outcome itself: a history row for a
// denial, an expiry or a cancellation, a fresh access check and the write for an allowance.
#pragma once

#include "core/connections/pool_state.hpp"
#include "core/gate/origin.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

struct WriteApprovalRequest {
  RequestScope scope;
  RunOrigin origin;
  EnvRec env;
  std::string conn_id;
  std::string conn_name;
  std::optional<std::string> db;
  std::string statement;
  EngineHandle read_engine; // for the row estimate the approval shows
};

enum class ApprovalState { allowed, denied, expired, cancelled };

struct ApprovalOutcome {
  ApprovalState state = ApprovalState::cancelled;
  // The tablet screen that answered; none for an answer given on this computer.
  std::optional<ScreenRef> answered_on;
};

// Registers the approval (with the write preview's row estimate), announces it with the event
// "approval" and waits for the first of: an answer, or the approval's deadline (`approval_wait`
// after it was made), which expires it. The approval is then removed and "approval.resolved"
// announced; a run dropped while it waits removes it the same way with the outcome cancelled.
boost::asio::awaitable<ApprovalOutcome> await_write_approval(std::shared_ptr<Core> core,
                                                             WriteApprovalRequest request);

} // namespace lanternix::core
