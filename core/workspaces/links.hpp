// The places where later subsystems attach to the workspace layer: the vendor's cloud and team
// synchronisation, the key grants of new team objects, the sharing housekeeping, and the state
// other subsystems keep per connection, tunnel, tab or workspace (pooled engines, SSH tunnels,
// agent turns and tokens, MCP consent requests).
//
// Each link is set once by the subsystem that owns the work, at start-up. While a link is unset
// the workspace layer does exactly what it can without it: a team change that must reach the
// cloud first is refused with "unavailable" and nothing is stored; the clean-ups whose owner is
// not part of the program have nothing to clean.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/set_once.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

// One request to the workspace API of the cloud: "PUT", "DELETE", ...; a path whose ids are
// already percent-encoded; a JSON body or none.
struct CloudRequest {
  std::string method;
  std::string path;
  std::optional<boost::json::value> body;
};

// What workspace removal hands to each clean-up: the workspace and its tabs (sorted, unique).
struct RemovedWorkspace {
  std::string id;
  std::vector<std::string> tab_ids;
};

struct WorkspaceLinks {
  // Whether a vendor account is signed in on this computer.
  SetOnce<std::function<bool(Core&)>> signed_in;
  // The cloud's JSON answer, or its error mapped to an `RpcError`.
  SetOnce<std::function<boost::asio::awaitable<RpcResult>(std::shared_ptr<Core>, RequestScope,
                                                          CloudRequest)>>
      cloud_call;
  // One pull of the scope's team workspace.
  SetOnce<std::function<boost::asio::awaitable<Rpc<void>>(std::shared_ptr<Core>, RequestScope)>>
      team_sync;
  // The grants of a new team object's keys for the member's trusted devices (workspace id, key
  // owner id, object type, epoch).
  SetOnce<std::function<Rpc<boost::json::array>(Core&, const RequestScope&, std::string_view,
                                                std::string_view, std::string_view, std::int64_t)>>
      object_grants;
  // Confirms the scope's role policy against the Admin-signed one (publishing it on an Admin's
  // first use) before new roles are granted; its outcome is not looked at.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, RequestScope)>>
      verify_policy;
  // Re-seals the data keys held for the workspace into its recovery copy at the cloud, after an
  // Admin created new ones; its outcome is not looked at.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, std::string)>>
      push_recovery_blob;
  // Re-seals shared keys to their present recipients; its outcome is not looked at.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, RequestScope)>>
      share_housekeeping;
  // Closes the pooled engines and the SSH tunnel of one object id whose saved setup changed.
  SetOnce<std::function<void(Core&, std::string_view)>> close_object;
  // Stops the running agent turn of a tab, which then writes nothing back.
  SetOnce<std::function<void(Core&, std::string_view)>> stop_agent_turn;
  // Deletes the folder of a tab's agent files (uploads, outputs, cache).
  SetOnce<std::function<void(Core&, std::string_view)>> delete_tab_folder;
  // Per-workspace state dropped by a removal, in this order.
  SetOnce<std::function<void(Core&, const RemovedWorkspace&)>> drop_agent_tokens;
  SetOnce<std::function<void(Core&, const RemovedWorkspace&)>> drop_pooled;
  SetOnce<std::function<void(Core&, const RemovedWorkspace&)>> drop_tunnels;
  SetOnce<std::function<void(Core&, const RemovedWorkspace&)>> refuse_consents;
};

} // namespace lanternix::core
