// Admission of an outside AI client that presents an OAuth access token at a personal or team MCP
// address: the token must verify, belong to the account signed in here and to a workspace held
// here, and the user must have allowed the client for that workspace. A client without a grant is
// held while the user is asked.
#pragma once

#include "core/mcp/routes.hpp"
#include "mcp/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>

namespace lanternix::core {

struct Core;

boost::asio::awaitable<mcp::AuthOutcome> authorize_oauth(std::string token, Core& core,
                                                         mcp::RequestContext context,
                                                         McpRoute route);

} // namespace lanternix::core
