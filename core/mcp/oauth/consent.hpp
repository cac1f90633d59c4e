// Consent requests: an OAuth client without a grant for a workspace is held while the user decides
// in the window. One request per client and workspace; later connections of the same client join
// it as further waiters. Requests live in memory only and are dropped 600 s after they were made.
#pragma once

#include "base/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

// One held connection: empty until answered; a dropped request answers false.
using ConsentWaiter = base::WatchCell<std::optional<bool>>;

struct PendingConsent {
  std::string client_id;
  std::string workspace_id;
  std::vector<ConsentWaiter> waiters;
  boost::json::object request; // what the window shows; "id" answers it
  std::chrono::steady_clock::time_point since;

  ~PendingConsent(); // refuses the waiters nobody answered
};

struct ConsentAsk {
  std::string client_id;
  std::string client_name;
  std::string workspace_id;
  std::string workspace_name;
  std::optional<std::string> email;
};

enum class ConsentOutcome { allowed, refused, timed_out };

// Raises the request (event "mcp.consent" and a desktop notice) or joins the pending one, then
// waits for the answer at most the core's hold time.
boost::asio::awaitable<ConsentOutcome> await_consent(Core& core, ConsentAsk ask);

// The pending requests after a sweep, in key order.
std::vector<boost::json::object> pending_consent_requests(Core& core);

// Takes the pending entry whose request has this id out of the map; no sweep.
std::shared_ptr<PendingConsent> take_consent(Core& core, std::string_view request_id);

// Answers every waiter of the entry.
void answer_waiters(PendingConsent& entry, bool allowed);

// Every pending request for the workspace is refused; emits "mcp.consent.resolved" for each.
void refuse_workspace_consents(Core& core, std::string_view workspace_id);

struct WorkspaceLinks;
// Removing a workspace refuses the clients waiting for it.
void attach_consent_links(WorkspaceLinks& links);

} // namespace lanternix::core
