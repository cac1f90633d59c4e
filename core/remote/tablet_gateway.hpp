// The app's answer to a tablet's request outside the host's own routes: one route, POST /rpc,
// whose body carries the same {method, params} as the desktop's requests. Every method of the
// core's table is in exactly one of two fixed lists: refused (with why it is only done on the
// computer) or allowed. Allowed methods pass the rules of what a tablet may change
// (tablet_rules.hpp) and a share needs the tablet's signed decision; then they run through the
// dispatcher in the calling screen's scope and its own workspace. Every refusal is written to the
// tablets' connection log.
//
// What a tablet can never reach this way, unless a list below names it: pairing and removing
// devices, MCP tokens and server settings, recovery codes and team keys, Claude Code's path and
// sign-in, programs or files on the computer, unsigned approval answers, and any change that
// weakens a safety setting. Route, method and
// body errors answer HTTP errors; everything else answers 200 with {"result"} or {"error"}, so
// the tablet tells failures apart by the error's code.
#pragma once

#include "core/remote/host.hpp"
#include "core/remote/tablet_rules.hpp"
#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace lanternix::core {

struct Core;

struct RefusedMethod {
  std::string_view method;
  LocalOnlyReason reason;
};

// The fixed lists, in search order.
std::span<const RefusedMethod> tablet_refused_methods();
std::span<const std::string_view> tablet_allowed_methods();

// The reason's key ("device" … "safety") and its text in the current language.
std::string_view local_only_key(LocalOnlyReason reason);
std::string local_only_text(LocalOnlyReason reason);

// "local_only" with "{text} (use Lanternix on the computer)." and {method, reason}.
RpcError local_only_error(std::string_view method, LocalOnlyReason reason);

// "tablet.controls": what a tablet's page may offer, from the same lists and rules the requests
// meet: {"refused": {method: {reason, message}}, "limits": {method: {field: {reason, message,
// passes}}}}. Methods in neither are refused too; the page asks only for what it offers.
boost::json::object tablet_controls(Core& core, const RequestScope& scope);

// A tablet's POST /rpc, answered as JSON.
boost::asio::awaitable<TabletAnswer>
handle_tablet_request(std::shared_ptr<Core> core, TabletCaller caller, TabletRequest request);

// The result as a tablet gets it: "app.state" says "remote": true, team members and invites lose
// their pairing codes.
boost::json::value adjust_tablet_result(std::string_view method, boost::json::value result);

} // namespace lanternix::core
