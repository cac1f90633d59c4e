// Request admission: the Host and Origin rules that keep other web sites and DNS rebinding away
// from the loopback server, the request context the host receives and the bearer token.
#pragma once

#include "mcp/host.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::mcp {

// The host part of a Host value or URL authority: the text inside "[...]" for an IPv6 literal,
// else the text before the first ":".
std::string authority_host(std::string_view value);
// "localhost", "127.0.0.1" or "::1", ignoring ASCII case; nothing else.
bool is_loopback_host(std::string_view host);

// Only visible ASCII (0x20 to 0x7E) and horizontal tabs.
bool is_visible_ascii(std::string_view value);

// None when the headers are admitted, else the refusal text ("host not allowed" or
// "origin not allowed"). An absent header is passed as none.
std::optional<std::string_view> host_origin_refusal(std::optional<std::string_view> host,
                                                    std::optional<std::string_view> origin);

RequestContext request_context(std::optional<std::string_view> host, std::uint16_t port,
                               std::string path);

// The token of an Authorization value "Bearer <token>" (scheme in any case, one space, then the
// token trimmed); none for any other form.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

inline constexpr std::string_view mcp_scopes = "lanternix:read lanternix:write";

// The WWW-Authenticate value of a 401 refusal.
std::string challenge_text(const McpAuthError& error, const RequestContext& context);

} // namespace lanternix::mcp
