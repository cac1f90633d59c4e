// What a paired tablet may change, judged by the fields of each request against what they would
// change. A tablet acts for the person, but it never weakens what guards the computer and the
// team: it does not turn an environment's protection or TLS requirement off, widen its AI policy,
// delete a protected environment or move or copy a connection into an environment that guards
// it less; it does not change the team's settings, roles or who holds which; it sets only the
// prefs the tablet page offers, exports only into the answer and reads the agent's files only.
//
// The rules are one table of methods, each with the check of its parameters; a method without a
// row needs none. The gateway asks it for every allowed method before it dispatches. (MCP
// tokens, grants and the MCP server's settings are refused by method name in the gateway's
// lists.) A check reads the workspace the tablet works in as it stands when the request comes.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

namespace lanternix::core {

struct Core;
struct RequestScope;

// Why a request runs only on the computer; each has a key sent to the tablet and a text.
enum class LocalOnlyReason {
  device,
  pairing,
  tokens,
  keys,
  mcp_server,
  claude_cli,
  computer,
  unsigned_answer,
  settings,
  safety
};

// The refusal the rules give a tablet's request of an allowed method working in `scope`, if any.
std::optional<LocalOnlyReason> tablet_change_refusal(Core& core, const RequestScope& scope,
                                                     std::string_view method,
                                                     const boost::json::value& params);

} // namespace lanternix::core
