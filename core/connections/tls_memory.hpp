// What this computer remembers of a connection's TLS: that its server once answered with TLS.
//
// A connection whose TLS mode is "prefer" runs in plain text when its server offers no TLS. Once
// the saved server (its host and port, not a tunnel's local end) has been reached over TLS, a
// later connect to the same server requires TLS, so someone who strips TLS on the way never
// gets a password in clear text; as with SSH host keys, the memory is kept per computer, and a
// connection moved to another server starts afresh. Saving the mode "disable" is the way to
// reach a server that really dropped TLS.
#pragma once

#include "core/rpc_error.hpp"
#include "engines/tls.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::core {

class Store;

// The server a connection's memory belongs to: "{host}:{port}" as saved.
std::string tls_memory_endpoint(std::string_view host, std::uint16_t port);

// Whether the connection reached this endpoint over TLS before; a store failure is an error,
// never a plain-text connect.
Rpc<bool> tls_seen(Store& store, std::string_view conn_id, std::string_view endpoint);

// Remembers an encrypted connect; a connect without TLS changes nothing.
Rpc<void> remember_tls(Store& store, std::string_view conn_id, std::string_view endpoint,
                       const engines::TlsInfo& tls);

// The refusal of a plain-text server that once offered TLS ("tls_required").
RpcError tls_downgrade_error();

} // namespace lanternix::core
