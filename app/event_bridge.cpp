#include "app/event_bridge.hpp"

#include "app/gui_thread.hpp"
#include "app/main_window.hpp"
#include "app/shell.hpp"
#include "app/tray.hpp"
#include "base/json_text.hpp"

#include <boost/json/object.hpp>

namespace lanternix::app {

namespace json = boost::json;

std::string script_literal(const json::value& value) {
  std::string text = base::to_json_text(value);
  static constexpr std::string_view separators[] = {"\xE2\x80\xA8", "\xE2\x80\xA9"};
  static constexpr std::string_view escapes[] = {"\\u2028", "\\u2029"};
  for (std::size_t i = 0; i < 2; ++i) {
    std::size_t at = 0;
    while ((at = text.find(separators[i], at)) != std::string::npos) {
      text.replace(at, separators[i].size(), escapes[i]);
      at += escapes[i].size();
    }
  }
  return text;
}

std::string core_event_script(std::string_view name, const json::value& payload) {
  const auto event = script_literal(json::object{{"name", name}, {"payload", payload}});
  return "window.__lanxShellEvent && window.__lanxShellEvent(\"core\", " + event + ");";
}

void send_core_event(const std::shared_ptr<Shell>& shell, std::string_view name,
                     const json::value& payload) {
  post_to_gui([shell, script = core_event_script(name, payload)] {
    if (shell->view == nullptr) {
      return;
    }
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void ShellEvents::emit(std::string_view name, json::value payload) {
  auto shell = shell_.lock();
  if (!shell) {
    return;
  }
  if (name == "mcp") {
    set_mcp_line(shell, mcp_status_line(payload));
  } else if (name == "locale") {
    relabel_tray(shell);
  } else if (name == "approval" || name == "mcp.consent" || name == "tablets.pairing") {
    show_main(shell);
  }
  send_core_event(shell, name, payload);
}

} // namespace lanternix::app
