// The tunnel editor's test and the trust of a host key on the user's word.
//
// "tunnel.test" signs in to the SSH host of a configuration (new, edited or saved) in a session
// of its own that is shut down again before the answer, and reports the host key it saw or the
// failure as {"ok": false, "error"}; an unknown host key is such an answer, with the fingerprint
// to trust in its data. Only a member who may not test new configurations (a non-Admin of a
// team) is limited to the saved tunnel as it is stored. "tunnel.trustHostKey" pins a fingerprint
// for a tunnel on this computer and, for the tunnel's owner, in the saved record too, then
// closes the open tunnel so that its next use demands the trusted key.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>

namespace lanternix::core {

struct Core;

// params {tunnel: {id?, name, host, port, user, auth, hostKey?}, secrets?: {password, privateKey,
// passphrase}}; answers {ok: true, hostKey, latencyMs} or {ok: false, error}.
boost::asio::awaitable<RpcResult> tunnel_test(std::shared_ptr<Core> core, RequestScope scope,
                                              boost::json::value params);

// params {tunnelId, fingerprint}; answers {}.
boost::asio::awaitable<RpcResult>
tunnel_trust_host_key(std::shared_ptr<Core> core, RequestScope scope, boost::json::value params);

} // namespace lanternix::core
