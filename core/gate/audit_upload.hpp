// The audit outbox's way to the team's audit log in the cloud. Statements only queue their sealed
// entries locally (history.hpp), so a run never waits for the network; this loop sends the queue
// oldest first, at most 200 entries per pass, one request per workspace, and deletes what the
// cloud took or refused for good. Anything else keeps the rows for the next pass, so entries
// survive restarts and offline hours.
#pragma once

#include "core/background.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace lanternix::core {

struct Core;

inline constexpr std::chrono::seconds audit_upload_period{5};

// One pass: nothing without a signed-in account; else the oldest 200 queued rows, grouped by
// workspace (ascending id), each group POSTed as {"records": [...]} and deleted on success or on
// bad_request, forbidden or not_found. Any other error ends the pass with the rest kept.
boost::asio::awaitable<void> audit_upload_pass(std::shared_ptr<Core> core);

// A pass every `period`, the next delay starting when a pass has ended; ends once the core is
// gone, and holds it only during a pass.
boost::asio::awaitable<void> audit_upload_task(std::weak_ptr<Core> core,
                                               std::chrono::steady_clock::duration period);

// The boot's audit upload loop.
BootTask audit_upload_boot_task();

} // namespace lanternix::core
