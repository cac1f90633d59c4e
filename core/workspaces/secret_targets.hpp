// Where a saved connection's or tunnel's stored secrets go. A database password, an Elasticsearch
// API key, an SSH password, private key or passphrase was entered for one server, reached one way
// and trusted one way, and for one account: a change of any of these sends them somewhere they
// were not entered for. The tests of an edited configuration and the rules of what a tablet may
// save both read that line here, so they cannot draw it in two places.
#pragma once

#include "core/workspaces/bodies.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/json/value.hpp>

namespace lanternix::core {

// The same server, reached and trusted the same way: kind, host, port, tunnel, TLS mode, pinned
// certificate and the engine options (which decide transport and sign-in, such as SRV, the
// replica set, the authentication database or the scheme).
bool same_conn_endpoint(const ConnBody& a, const ConnBody& b);

// The same SSH server and account: host, port, user and pinned host key.
bool same_tunnel_account(const TunnelBody& a, const TunnelBody& b);

// Whether a request's `secrets` leaves one of the stored secrets in place: each one stored must
// come again as a text (an empty text clears it). A read password copied from the write account
// (soft read-only) is that account's and goes with it.
bool keeps_stored_secret(const ConnBody& body, const ConnWrite& write,
                         const boost::json::value& secrets);
bool keeps_stored_secret(const TunnelBody& body, const boost::json::value& secrets);

// Whether a saved connection holds a password or an API key this computer can open.
bool holds_stored_secret(const WsObject& connection);

} // namespace lanternix::core
