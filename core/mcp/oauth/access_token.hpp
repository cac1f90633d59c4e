// Offline checks of the OAuth access tokens that outside AI clients present at the personal and
// team MCP addresses: a JWT signed ES256 by the vendor's site, bound to this server's loopback
// address and path, to one space and to a Lanternix scope.
#pragma once

#include "core/mcp/oauth/jwk.hpp"
#include "core/mcp/routes.hpp"
#include "mcp/host.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternix::core {

// None of the given keys carries the token's key id; the caller may fetch the set again.
struct NoMatchingKey {};

// The token's claims, a refusal, or no matching key.
using TokenCheck = std::variant<boost::json::object, mcp::McpAuthError, NoMatchingKey>;

// The first failing check decides the refusal; `now` is whole seconds since the Unix epoch.
TokenCheck verify_access_token(std::string_view token, const std::vector<Jwk>& keys,
                               const mcp::RequestContext& context, const McpRoute& route,
                               std::string_view expected_issuer, std::int64_t now);

// "http://127.0.0.1:{port}{path}" or "http://localhost:{port}{path}" with the request's own port
// and path, byte for byte.
bool audience_matches(const boost::json::value& aud, const mcp::RequestContext& context);

// The words of a scope text, split at any Unicode white space, empty pieces skipped.
std::vector<std::string_view> scope_words(std::string_view scope);
// Whether one word of the scope is a Lanternix scope.
bool carries_lanternix_scope(std::string_view scope);
// Whether one word of the scope is exactly "lanternix:write".
bool carries_write_scope(std::string_view scope);

std::int64_t unix_now();

// The 401 refusals of OAuth tokens point the client to the resource metadata.
mcp::McpAuthError invalid_token_refusal(std::string message);

} // namespace lanternix::core
