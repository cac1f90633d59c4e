/*
 * Turns a run's origin into the forms other code carries. The text form of a screen is rendered
 * from its object form, so the two cannot differ, and a request scope becomes a UI origin with the
 * default limits.
 */
#include "core/gate/origin.hpp"

#include "base/json_text.hpp"
#include "core/language.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

boost::json::object screen_ref_json(const ScreenRef& screen) {
  boost::json::object json{{"id", screen.id}, {"name", screen.name}};
  if (screen.platform) {
    json["platform"] = *screen.platform;
  }
  return json;
}

std::string screen_ref_text(const ScreenRef& screen) {
  return base::to_json_text(screen_ref_json(screen));
}

std::string_view run_source_text(RunSource source) {
  switch (source) {
  case RunSource::agent:
    return "agent";
  case RunSource::mcp:
    return "mcp";
  case RunSource::ui:
    break;
  }
  return "ui";
}

RunOrigin ui_run_origin(const RequestScope& scope, std::optional<std::string> tab_id) {
  RunOrigin origin;
  // A scope without a workspace yields the empty string, which the origin takes as any workspace.
  origin.workspace = scope.workspace.value_or(std::string());
  origin.label = std::string(pick_text("界面", "UI"));
  origin.tab_id = std::move(tab_id);
  if (scope.screen) {
    origin.screen = ScreenRef{scope.screen->screen, scope.screen->name, scope.screen->platform};
  }
  return origin;
}

} // namespace lanternix::core
