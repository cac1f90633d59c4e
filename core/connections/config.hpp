// Turning a saved connection into the parameters the engine layer connects with: the engine
// kind, the endpoint (directly, or through the connection's SSH tunnel), the account chosen by
// the caller, the database, the pinned certificate and the TLS mode.
//
// A pinned certificate, the saved one or this computer's "cert" pin of the connection, forces
// TLS, and so does an environment that demands it, and so does a server this connection has
// reached over TLS before (core/connections/tls_memory); otherwise the saved mode applies. The SSH
// step has one entry, `route_through_tunnel`, which is all a connection with a tunnel adds.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/bodies.hpp"
#include "engines/engine_params.hpp"
#include "engines/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

struct ConnectRequest {
  EnvRec env;
  ConnBody body;
  std::optional<std::string> conn_id; // the saved connection: its "cert" pin and TLS memory
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database; // none or empty: the saved database
  // False when a test sets this computer's "cert" pin aside; what the computer remembers of the
  // server's TLS still holds, or setting the pin aside would let TLS be stripped on the way.
  bool stored_pin = true;
};

struct PreparedConnect {
  engines::ConnParams params;
  std::optional<std::string> tunnel_name; // the name of the tunnel the connection goes through
  bool tls_remembered = false;            // TLS is required because the server offered it before
};

// "bad_request" "Unknown database type" for a kind the engines do not know; the errors of the
// tunnel step as they are.
boost::asio::awaitable<Rpc<PreparedConnect>>
prepare_connect(std::shared_ptr<Core> core, RequestScope scope, ConnectRequest request);

// The error a failed connect answers: a server that dropped the TLS it offered before is
// refused as a possible attack, every other failure as the engine reported it.
RpcError connect_failure(const PreparedConnect& prepared, const engines::EngineError& error);

// Points `params` at the connection's SSH tunnel (opening the tunnel in the pool first) and
// answers the tunnel's name. `params` holds the saved endpoint and options when this is called
// and must stay alive until it returns.
boost::asio::awaitable<Rpc<std::optional<std::string>>>
route_through_tunnel(std::shared_ptr<Core> core, RequestScope scope, std::string tunnel_id,
                     engines::ConnParams& params);

} // namespace lanternix::core
