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

// Waits for the person's answer. An error means no approval could be asked for at all; the gate
// answers it without a history row.
boost::asio::awaitable<Rpc<ApprovalOutcome>> await_write_approval(std::shared_ptr<Core> core,
                                                                  WriteApprovalRequest request);

} // namespace lanternix::core
