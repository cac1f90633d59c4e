// The core's events on their way to the page: the shell's `EventSink`, which reacts itself to a
// few events (the tray's MCP line on "mcp", the tray labels on "locale", the window brought
// forward on "approval", "mcp.consent" and "tablets.pairing") and then forwards every event to
// the page as "core" {name, payload}.
//
// `send_core_event` is also the shell's own road to the page ("app.update", "app.menu",
// "link"); those never pass the core's emitter, so tablets do not get them.
#pragma once

#include "core/events.hpp"

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::app {

struct Shell;

class ShellEvents : public core::EventSink {
public:
  // Holds the shell weakly: the shell holds the core, which holds this.
  explicit ShellEvents(const std::shared_ptr<Shell>& shell) : shell_(shell) {}
  void emit(std::string_view name, boost::json::value payload) override;

private:
  std::weak_ptr<Shell> shell_;
};

// JSON text as a script expression: the separators U+2028 and U+2029, which older engines read
// as the end of a string literal, written as escapes.
std::string script_literal(const boost::json::value& value);

// The script that hands {name, payload} to the page's listener of "core".
std::string core_event_script(std::string_view name, const boost::json::value& payload);

// Posts the event to the page; from any thread. Dropped while there is no page.
void send_core_event(const std::shared_ptr<Shell>& shell, std::string_view name,
                     const boost::json::value& payload);

} // namespace lanternix::app
