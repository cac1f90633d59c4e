// Bearer tokens of the MCP server kept in the store: personal access tokens ("mcp") and the
// command-line client's tokens ("cli"). The text is shown once, when it is made; the store keeps
// only its SHA-256 digest and a document describing the token.
#pragma once

#include "core/gate/origin.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "mcp/host.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// Token texts are told apart by these prefixes; both begin with `token_stem`.
inline constexpr std::string_view token_stem = "lanx_";
inline constexpr std::string_view personal_token_prefix = "lanx_pat_";
inline constexpr std::string_view agent_token_prefix = "lanx_eph_";

// The prefix, then 40 symbols of "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789".
std::string new_token_text(std::string_view prefix);

// Lower-case hexadecimal SHA-256 of the text.
std::string token_hash(std::string_view text);

// "mcp.tokens.create": {token, info}.
Rpc<boost::json::value> create_token(Core& core, const RequestScope& scope,
                                     const boost::json::value& params);
// "mcp.tokens": newest first, each with "workspace" and "replaced" added.
Rpc<boost::json::array> list_tokens(Core& core, const RequestScope& scope, bool all);
// The stored document; none for a missing row, a store failure or a text that is not JSON.
std::optional<boost::json::object> load_token(Core& core, std::string_view id);
// A presented token: its caller, whose `record` is the stored document as it was read.
struct PresentedToken {
  mcp::McpCaller caller;
  const boost::json::object& doc() const { return *caller.record; }
};
// The presented token, stamping its lastUsedAt; none when unknown or expired. The stamp waits
// in the store's backlog (store/store_backlog.hpp), written off the caller's path;
// `load_token` and `list_tokens` write what waits before they read.
std::optional<PresentedToken> lookup_token(Core& core, std::string_view text);

// ---- the agent's session tokens ----
// Short-lived tokens (`agent_token_prefix`) the agent's Claude Code child of one tab presents to
// the agent's own server; they live in memory only and grant the origin they were issued for.
// Like the stored tokens they are known and looked up by their `token_hash`: a presented token is
// hashed and the hash found, so no comparison ever runs over a token's own text.

// The token last issued to the origin's tab while it is still accepted, else a new one registered
// for the origin and recorded for the tab.
std::string agent_session_token(Core& core, const RunOrigin& origin);
// The origin of the agent token with this `token_hash` while it is accepted.
std::optional<RunOrigin> agent_token_origin(Core& core, const std::string& hash);
// A copy of the token last issued to the tab; none when the tab never had one.
std::optional<std::string> tab_token(Core& core, std::string_view tab_id);
// After this no token issued to the tab is accepted.
void withdraw_tab_tokens(Core& core, std::string_view tab_id);

} // namespace lanternix::core
