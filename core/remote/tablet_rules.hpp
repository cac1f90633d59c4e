// What a paired tablet may change, judged by the fields of each request against what they would
// change. A tablet acts for the person, but it never weakens what guards the computer and the
// team: it does not turn an environment's protection or TLS requirement off, widen its AI policy,
// delete a protected environment or move or copy a connection into an environment that guards
// it less; it does not change the team's settings, roles or who holds which, nor invite an Admin;
// it sets only the prefs the tablet page offers, exports only into the answer and reads the
// agent's files only.
//
// Nor does it send a stored secret somewhere new. A database password, an Elasticsearch API key,
// an SSH password, private key or passphrase goes only to the target it was saved for: a request
// that points a saved connection or tunnel elsewhere (secret_targets.hpp draws the line, a
// tunnel's connections included) is refused unless it brings every stored secret again, and what
// the computer trusts (a certificate, a host key, a connection's target) is decided only there.
//
// The rules are one table of methods, each with the check of its parameters (or the refusal it
// always gets) and what the tablet's page is told of them; a method without a row needs none.
// The gateway asks it for every allowed method before it dispatches, and answers the page's
// question of what it may offer from the same rows. (MCP tokens, grants and the MCP server's
// settings are refused by method name in the gateway's lists.) A check reads the workspace the
// tablet works in as it stands when the request comes.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <vector>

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
  safety,
  secret_target,
  trust
};

// What a tablet's page needs to offer only what the rules let through: a field of a request a row
// judges, the reason of its refusal and what passes there (a list of what may be sent, what may
// not, or a word: "raise" for guards, "kept" for a pin, "secrets again" for a changed target).
struct FieldLimit {
  std::string_view field;
  LocalOnlyReason reason;
  boost::json::value passes;
};

// A row of the rules: refused whatever it carries (`always`), or judged by its fields.
struct MethodLimits {
  std::string_view method;
  std::optional<LocalOnlyReason> always;
  std::vector<FieldLimit> fields;
};

// Every row, as it stands for the workspace of `scope`.
std::vector<MethodLimits> tablet_rule_limits(Core& core, const RequestScope& scope);

// Whether the rules have a row for `method` whose request changes what they judge (a saved
// record, an environment, the team): such a request runs whole before the next one is judged.
bool tablet_rules_judge_a_change(std::string_view method);

// The refusal the rules give a tablet's request of an allowed method working in `scope`, if any.
// The request must then run in that same scope: the rules judge the workspace it names.
std::optional<LocalOnlyReason> tablet_change_refusal(Core& core, const RequestScope& scope,
                                                     std::string_view method,
                                                     const boost::json::value& params);

} // namespace lanternix::core
