// The paired screens as JSON, for the computer's status and for the tablets' own routes: the view
// of every screen (with "online" while one of its channels holds keys) and a screen's own record.
#pragma once

#include "core/remote/host.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// {"id", "name", "platform", "pairedAt", "lastSeen", "online", "signing", "push"}.
boost::json::object screen_view_json(const Screen& screen, bool online);

// The views in stored order; with a caller, each also says "self".
boost::json::array screen_views_json(RemoteHost& host, std::optional<std::string_view> caller);

// {"id", "name", "platform", "pairedAt", "signing", "push": bool}.
boost::json::object own_screen_json(const Screen& screen);

// The ids of the screens that have a channel with keys.
std::vector<std::string> online_screens(RemoteHost& host);

// A copy of the stored screen with that id.
std::optional<Screen> find_screen(RemoteHost& host, std::string_view id);

} // namespace lanternix::core
