// Remote access as the rest of the core reaches it: the "tablets" methods, the switch kv
// `remote_enabled`, the start of the host with this program's configuration, the status record
// the interface shows (also the event "tablets"), and the reaction to a sign-in or sign-out.
//
// Remote access needs a signed-in vendor account: tablets find the computer through it at the
// relay. The host, once started, stays in the core's slot until the core ends; switching remote
// access off stops it and keeps it there.
#pragma once

#include "core/dispatch.hpp"
#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;
class RemoteHost;
struct PairingView;

void add_tablet_methods(MethodTable& table);

// The host in the core's slot; none before remote access first started.
std::shared_ptr<RemoteHost> current_remote_host(Core& core);
// The kv switch `remote_enabled` is on.
bool remote_wanted(Core& core);

// The host in the slot, or the started one; the error is "remote" "Remote access could not
// start: {}".
boost::asio::awaitable<Rpc<std::shared_ptr<RemoteHost>>>
remote_host_start(std::shared_ptr<Core> core);

// The boot's step when kv `remote_enabled` is true: starts the host, or logs "remote host: {}"
// with the failure and goes on.
boost::asio::awaitable<void> start_remote_if_enabled(std::shared_ptr<Core> core);

// After a sign-in or sign-out: stops or resumes a host in the slot and emits "tablets"; never
// starts one.
void sync_remote_access(Core& core);

// The status record: enabled, signedIn, running, connected, relay, name, hostId, fingerprint,
// fingerprintDigits, error, screens, pairings.
boost::json::value tablets_status(Core& core);

boost::json::value pairing_view_json(const PairingView& view);

// `LANTERNIX_RELAY` where `LANTERNIX_ALLOW_ENV` allows it, else the cloud's base + "/v1/remote".
std::string relay_endpoint();
// The computer's name without any trailing ".local".
std::string host_display_name();

// The core's stop: ends the host's tasks before the runtime goes.
boost::asio::awaitable<void> stop_remote_access(std::shared_ptr<Core> core);

} // namespace lanternix::core
