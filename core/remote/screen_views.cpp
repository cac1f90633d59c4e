/*
 * Builds the JSON views of the paired screens from two sources: the stored screen records and the
 * link's live channels. Records and channel pointers are copied out under their locks and worked
 * on afterwards, so what a caller gets is a snapshot that may be outdated at once.
 */
#include "core/remote/screen_views.hpp"

#include <algorithm>

namespace lanternix::core {

namespace json = boost::json;

json::object screen_view_json(const Screen& screen, bool online) {
  return json::object{
      {"id", screen.id},
      {"name", screen.name},
      {"platform", screen.platform},
      {"pairedAt", screen.paired_at},
      {"lastSeen", screen.last_seen ? json::value(*screen.last_seen) : json::value(nullptr)},
      {"online", online},
      {"signing", screen.signing_key.has_value()},
      {"push", screen.push ? json::value(screen.push->platform) : json::value(nullptr)}};
}

json::array screen_views_json(RemoteHost& host, std::optional<std::string_view> caller) {
  // Asked for before state_mutex is taken, so that lock is not held together with the link's or a
  // channel's.
  const auto online = online_screens(host);
  std::vector<Screen> screens;
  {
    std::lock_guard lock(host.state_mutex);
    screens = host.state.screens;
  }
  json::array out;
  for (const auto& screen : screens) {
    auto view = screen_view_json(screen, std::find(online.begin(), online.end(), screen.id) !=
                                             online.end());
    if (caller) {
      view["self"] = screen.id == *caller;
    }
    out.push_back(std::move(view));
  }
  return out;
}

json::object own_screen_json(const Screen& screen) {
  return json::object{{"id", screen.id},
                      {"name", screen.name},
                      {"platform", screen.platform},
                      {"pairedAt", screen.paired_at},
                      {"signing", screen.signing_key.has_value()},
                      {"push", screen.push.has_value()}};
}

std::vector<std::string> online_screens(RemoteHost& host) {
  // Copying the shared pointers lets link_mutex go before a channel's crypto_mutex is taken, and
  // keeps alive a channel that is closed meanwhile.
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(host.link_mutex);
    for (const auto& [cid, channel] : host.link.channels) {
      channels.push_back(channel);
    }
  }
  std::vector<std::string> out;
  // A device with two keyed channels appears twice in the result; the search in screen_views_json
  // is unaffected by that.
  for (const auto& channel : channels) {
    std::lock_guard lock(channel->crypto_mutex);
    if (channel->crypto) {
      out.push_back(channel->device);
    }
  }
  return out;
}

std::optional<Screen> find_screen(RemoteHost& host, std::string_view id) {
  std::lock_guard lock(host.state_mutex);
  for (const auto& screen : host.state.screens) {
    if (screen.id == id) {
      return screen;
    }
  }
  return std::nullopt;
}

} // namespace lanternix::core
