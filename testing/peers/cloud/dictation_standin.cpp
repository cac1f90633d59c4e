/*
 * Answers the dictation routes from in-memory maps: one entry point splits the path into a scope
 * and a route, then tries method and route together until a branch returns. The caller's own words
 * and pairs are looked up once by account and scope, while a scope other than "personal" also
 * reaches the words its team shares. Team edits raise a version that a later replacement has to
 * name, and a request no branch matches gets a 404.
 */
#include "testing/peers/cloud/dictation_standin.hpp"

#include "base/text.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace lanternix::testing {

namespace json = boost::json;

namespace {

DictationReply refused(unsigned status, std::string_view error, std::string_view message) {
  return {status, json::object{{"error", error}, {"message", message}}};
}

// Falls back both when the body isn't an object and when the key is absent; a member that is
// present but null comes back as null.
json::value member_or(const json::value& body, std::string_view key, json::value fallback) {
  const auto* object = body.if_object();
  const auto* found = object ? object->if_contains(key) : nullptr;
  return found ? *found : fallback;
}

// Items that aren't strings are skipped and anything but an array gives an empty list.
json::array texts_of(const json::value& list) {
  json::array texts;
  if (list.is_array()) {
    for (const auto& item : list.get_array()) {
      if (item.is_string()) {
        texts.push_back(item);
      }
    }
  }
  return texts;
}

json::object team_json(const DictationTeam& team) {
  return json::object{{"words", team.words},
                      {"version", team.version},
                      {"canEdit", team.can_edit},
                      {"maxWords", 500},
                      {"maxChars", 60}};
}

} // namespace

DictationReply DictationStandIn::answer(const RecordedRequest& request, const std::string& user_id,
                                        const std::string& user_name) {
  constexpr std::string_view prefix = "/api/dictation/";
  // "/api/dictation/t-1/my-words" leaves "t-1/my-words", so the scope is "t-1" and the route
  // "/my-words"; with no slash left, the rest is all scope and the route is empty.
  const std::string rest = request.path().substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string scope = base::url_decode(rest.substr(0, slash));
  const std::string route = slash == std::string::npos ? "" : rest.substr(slash);
  const bool has_team = scope != "personal";
  auto& own = mine(user_id, scope);
  const json::value body = request.json();
  const std::string& method = request.method;
  if (method == "GET" && route.empty()) {
    json::object vocabulary;
    if (has_team) {
      vocabulary["team"] = team_json(team(scope));
    }
    vocabulary["mine"] =
        json::object{{"words", own.words}, {"pairs", own.pairs}, {"maxWords", 200}};
    return {200, std::move(vocabulary)};
  }
  if (method == "GET" && route == "/prompt") {
    json::array pairs;
    for (const auto& pair : own.pairs) {
      pairs.push_back(json::object{{"heard", pair.at("heard")}, {"meant", pair.at("meant")}});
    }
    return {200, json::object{{"teamWords", has_team ? team(scope).words : json::array{}},
                              {"myWords", own.words},
                              {"pairs", std::move(pairs)}}};
  }
  if (method == "PUT" && route == "/my-words") {
    own.words = texts_of(member_or(body, "words", nullptr));
    return {200, json::object{{"ok", true}}};
  }
  if (has_team && method == "PUT" && route == "/team-words") {
    auto& shared = team(scope);
    if (!shared.can_edit) {
      return refused(403, "forbidden", "owners and admins only");
    }
    // A missing version reads as null and so conflicts too. With version 3 stored, a request
    // naming 2 gets a 409 carrying the current words, and one naming 3 replaces them and leaves
    // version 4.
    if (member_or(body, "version", nullptr) != json::value(shared.version)) {
      return {409, json::object{{"error", "version_conflict"},
                                {"message", "the team words moved on"},
                                {"team", team_json(shared)}}};
    }
    shared.words.clear();
    for (const auto& word : texts_of(member_or(body, "words", nullptr))) {
      shared.words.push_back(
          json::object{{"word", word}, {"addedBy", json::object{{"name", user_name}}}});
    }
    ++shared.version;
    return {200, json::object{{"ok", true}}};
  }
  if (has_team && method == "POST" && route == "/team-words/promote") {
    json::value word = member_or(body, "word", nullptr);
    const json::value pair_id = member_or(body, "pairId", nullptr);
    for (const auto& pair : own.pairs) {
      // A matching pair's "meant" wins over a "word" sent along; an unmatched id leaves that word
      // in place.
      if (pair_id.is_string() && pair.at("id") == pair_id) {
        word = pair.at("meant");
      }
    }
    if (!word.is_string()) {
      return refused(404, "not_found", "no such pair");
    }
    team(scope).words.push_back(
        json::object{{"word", word}, {"addedBy", json::object{{"name", user_name}}}});
    // Raising the version makes a replacement prepared before this promotion conflict instead of
    // dropping the promoted word.
    ++team(scope).version;
    return {200, json::object{{"ok", true}}};
  }
  if (method == "POST" && route == "/pairs") {
    const json::value sent = member_or(body, "pairs", json::array{});
    for (const auto& pair : sent.is_array() ? sent.get_array() : json::array{}) {
      // Ids come from one counter for all accounts and scopes, so a deleted pair's id isn't given
      // out again.
      own.pairs.push_back(json::object{{"id", fmt::format("c{}", next_pair_++)},
                                       {"heard", member_or(pair, "heard", "")},
                                       {"meant", member_or(pair, "meant", "")},
                                       {"count", 1},
                                       {"lastAt", 0}});
    }
    return {200, json::object{{"ok", true}}};
  }
  if (method == "DELETE" && route.starts_with("/pairs")) {
    // "/pairs/" is seven characters, so "/pairs/c3" gives "c3"; plain "/pairs" gives an empty id,
    // for which the loop keeps nothing and the list is cleared. An unknown id keeps every pair and
    // still answers ok.
    const std::string id = route.size() > 7 ? route.substr(7) : "";
    json::array kept;
    for (const auto& pair : own.pairs) {
      if (!id.empty() && pair.at("id") != json::value(id)) {
        kept.push_back(pair);
      }
    }
    own.pairs = std::move(kept);
    return {200, json::object{{"ok", true}}};
  }
  return refused(404, "not_found", "no such route");
}

} // namespace lanternix::testing
