// The request methods of the MCP family: the server's status and settings and its tokens.
#pragma once

namespace lanternix::core {

class MethodTable;

// "mcp.status", "mcp.configure", "mcp.tokens", "mcp.tokens.create", "mcp.tokens.revoke".
void add_mcp_methods(MethodTable& table);

} // namespace lanternix::core
