// The methods of the "app" family and the few the dispatcher answers from the core alone: the
// state snapshot, the language switch, the desktop's clipboard, links, dialogs and updater, and
// dismissing the removed-token note.
//
// The snapshot and the language switch show summaries owned by other subsystems (the account,
// the workspace, the MCP server, the model choice). They come in through `AppViews`; until a
// subsystem supplies its own, `interim_app_views` gives a plain summary from what the core holds.
#pragma once

#include "core/dispatch.hpp"

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>

namespace lanternix::core {

struct Prefs;

struct AppViews {
  std::function<boost::json::value(Core&)> account_summary;
  std::function<boost::json::value(Core&, const RequestScope&)> workspace_summary;
  std::function<boost::json::value(Core&)> mcp_status;
  // The model choice in force for the request's workspace, shown in place of Prefs' own.
  std::function<boost::json::value(Core&, const RequestScope&, const Prefs&)> model_choice;
};

AppViews interim_app_views();

// The program's version, as "app.state" shows it.
std::string_view program_version();

// The file's text for the open dialog: only when it is under 4 MiB and all of it is UTF-8.
std::optional<std::string> open_dialog_text(const std::string& path);

void add_app_methods(MethodTable& table, AppViews views);

} // namespace lanternix::core
