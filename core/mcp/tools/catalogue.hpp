// The one list of database tools offered to AI models: what tools/list answers, what the tool
// host checks the arguments of each call against, and what the in-app Agent's turns read.
//
// Names, descriptions and schemas reach outside clients and the model verbatim, key order
// included, so every text here is part of the external interface and stays English whatever the
// language setting. The list depends only on whether the caller is the in-app Agent: tokens,
// grants, read-only flags and AI policies are enforced when a tool is called, never by hiding it.
#pragma once

#include "mcp/host.hpp"

#include <vector>

namespace lanternix::core {

// Outside clients: list_environments, list_connections, describe, query, explain, audit_query,
// execute. The in-app Agent: the first six, with `connection` never required (its conversation
// may be tied to its tab's connection), then its own visualize and propose_query, never execute.
const std::vector<mcp::ToolDef>& tool_catalogue(bool for_agent);

// The Agent's shell, `bash`: never listed on this system (it has no sandbox to run it in), but the
// arguments of any call by that name are checked against it before the call is refused.
mcp::ToolDef shell_tool_def();

} // namespace lanternix::core
