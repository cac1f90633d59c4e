// The connection editor's test and the trust of what a first contact showed.
//
// "conn.test" opens a client for a configuration (new, edited or saved), reports the server or
// the failure as {"ok": false, "error"}, and fails the request itself only for bad parameters,
// permissions and invalid records. A tested configuration never enters the pool, so none of it,
// secrets included, stays behind; only a member who may not test new configurations (a
// non-Admin of a team) tests the saved connection, through the pool, as it is stored.
// "conn.trustCert" pins a certificate fingerprint for a connection on this computer and, for
// the connection's owner, in the saved record too.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>

namespace lanternix::core {

struct Core;

// params {conn: {id?, envId?, ...the editor's fields}, secrets?: {readPassword, writePassword,
// esApiKey}, slot?: "write" or anything else for the read account}; answers {ok: true, info,
// latencyMs} or {ok: false, error}.
boost::asio::awaitable<RpcResult> conn_test(std::shared_ptr<Core> core, RequestScope scope,
                                            boost::json::value params);

// params {connId, fingerprint}; answers {}.
boost::asio::awaitable<RpcResult> conn_trust_cert(std::shared_ptr<Core> core, RequestScope scope,
                                                  boost::json::value params);

} // namespace lanternix::core
