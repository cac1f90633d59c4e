// Who asks for a statement run: the `RunOrigin` the write gate judges and carries into history
// rows, audit entries and write approvals, with the paired tablet screen (`ScreenRef`) a request
// came from or a write was approved on.
//
// The user interface's origin is built here (`ui_run_origin`); the agent and the MCP server build
// their own with the limits of their session or token. The record holds no member: access is
// always read from the workspace at the moment of each check.
#pragma once

#include "core/scope.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// A paired tablet screen as requests and approvals name it.
struct ScreenRef {
  std::string id;
  std::string name;
  std::optional<std::string> platform; // none when the screen never told

  bool operator==(const ScreenRef&) const = default;
};

// {"id", "name", "platform"}, "platform" left out when unknown; as an object and as compact text.
boost::json::object screen_ref_json(const ScreenRef& screen);
std::string screen_ref_text(const ScreenRef& screen);

enum class RunSource : std::uint8_t { ui = 0, agent = 1, mcp = 2 };

// "ui", "agent" or "mcp".
std::string_view run_source_text(RunSource source);

// The agent and MCP clients: the callers the AI policy of an environment speaks of.
inline bool is_ai_source(RunSource source) {
  return source != RunSource::ui;
}

struct RunOrigin {
  // The only workspace whose objects the origin sees; empty for any.
  std::string workspace;
  // The caller's display name; an approval shows it as its token's name.
  std::string label;
  // The environments the origin may use; none for all, an empty list for none.
  std::optional<std::vector<std::string>> env_ids;
  // The one connection an agent tab session may use.
  std::optional<std::string> bound_conn;
  std::optional<std::string> tab_id;
  // The bearer token or grant of an MCP caller; an approval shows it as its token's id.
  std::optional<std::string> token_id;
  // The tablet screen the request came from; none on the desktop.
  std::optional<ScreenRef> screen;
  // The tablet screen that approved this write; set by the gate after such an approval.
  std::optional<ScreenRef> approved_on;
  // Only objects inside the team's scope are visible (not the member's private ones).
  bool restricted = false;
  // Caps every access of the origin at read.
  bool read_only = false;
  // An MCP client's writes run without approval, except in protected environments.
  bool auto_approve_writes = false;
  RunSource source = RunSource::ui;
};

// The origin of a run the desktop window or a paired tablet starts: the scope's workspace and
// screen, the label "UI"/"界面" in the language of the moment, the tab, no limits.
RunOrigin ui_run_origin(const RequestScope& scope, std::optional<std::string> tab_id);

} // namespace lanternix::core
