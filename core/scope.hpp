// The scope of one request: which workspace it works in and, for a tablet's request, which
// screen asked.
//
// A coroutine resumes on any worker, so the scope is not kept in thread-local storage: the
// dispatcher builds one value per request and hands it to the handler, and every task a handler
// spawns for the request captures a copy. Background work runs with an empty scope.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;
struct TabletCaller; // core/remote/host.hpp

// A paired tablet's screen that sent the request.
struct ScreenContext {
  std::string screen; // the screen's id: run origins, approval answers, per-screen tab layouts
  std::string name;   // the screen's display name
  // The key under which the screen's own active workspace is kept; none when it has none.
  std::optional<std::string> workspace_key;
  // The tablet and channel behind the request, for the checks of its signed decisions; none for
  // a screen named without a channel (tests, replays of a stored origin).
  std::shared_ptr<const TabletCaller> caller;
  // The platform the screen told the computer; none when it never did.
  std::optional<std::string> platform;

  bool operator==(const ScreenContext&) const = default;
};

struct RequestScope {
  // The workspace the request works in; none outside a request (background tasks).
  std::optional<std::string> workspace;
  // The calling tablet screen; none on the desktop.
  std::optional<ScreenContext> screen;

  // The same caller working in another workspace, for one nested call.
  RequestScope in_workspace(std::string id) const {
    RequestScope nested = *this;
    nested.workspace = std::move(id);
    return nested;
  }
};

} // namespace lanternix::core
