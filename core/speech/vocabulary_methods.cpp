/*
 * Reads and edits the dictation vocabulary in the cloud or in the local file, depending on whether
 * the caller has a token and the cloud accepts it. With a token, an edit is first turned into an
 * HTTP method, path suffix and body, or refused with a finished reply before a request goes out.
 * Edits that were attempted drop the scope's cached context, and a successful one ends in a fresh
 * read whose reply stands for the edit's own. Cloud bodies are picked apart member by member, so
 * an absent member gives a default or is left out instead of failing the read.
 */
#include "core/speech/vocabulary_methods.hpp"

#include "core/speech/dictation_cloud.hpp"
#include "speech-kit/vocab.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using speech::failure_reply;
using speech::in_language;
using speech::SpeechReply;

namespace {

// Null both when `value` is no object and when the key is absent, which lets lookups be chained.
// The pointer looks into `value` and must not outlive it.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Boost.JSON's parser uses uint64 only for integers above the int64 range, so a parsed uint64
// needs no comparison. 5 passes; 0, -3, 5.0 and "5" do not.
bool positive_integer(const json::value* value) {
  return value != nullptr && ((value->is_int64() && value->get_int64() > 0) || value->is_uint64());
}

// Rebuilds entries from known members, so whatever else the cloud sends stays out of the reply. An
// entry without a text `word` is dropped whole, while an unusable `addedBy` or `addedAt` costs
// only that member. `addedBy` is flattened to its name:
// {"word":"ETL","addedBy":{"name":"QA","id":7}} becomes {"word":"ETL","addedBy":"QA"}.
json::array team_words(const json::value& team) {
  json::array words;
  const auto* listed = member_of(team, "words");
  if (listed == nullptr || !listed->is_array()) {
    return words;
  }
  for (const auto& entry : listed->get_array()) {
    const auto* word = member_of(entry, "word");
    if (word == nullptr || !word->is_string()) {
      continue;
    }
    json::object shown{{"word", *word}};
    const auto* added_by = member_of(entry, "addedBy");
    const auto* name = added_by ? member_of(*added_by, "name") : nullptr;
    if (name != nullptr && name->is_string()) {
      shown["addedBy"] = *name;
    }
    const auto* added_at = member_of(entry, "addedAt");
    if (added_at != nullptr && added_at->is_number()) {
      shown["addedAt"] = *added_at;
    }
    words.push_back(std::move(shown));
  }
  return words;
}

// The call of an edit, or the reply that answers it without calling.
struct EditCall {
  std::string method;
  std::string suffix;
  std::optional<json::value> body;
};

std::expected<EditCall, SpeechReply> edit_call(const std::string& kind, const json::value& params) {
  const auto given = [&](std::string_view key) { return member_of(params, key); };
  // Copies the list, since the request body has to own it; an absent member becomes [], so the
  // body carries `words` in either case.
  const auto words = [&] {
    const auto* found = given("words");
    return found ? *found : json::value(json::array{});
  };
  if (kind == "forget") {
    const auto* pair = given("pair");
    // Without a text `pair` the DELETE addresses `/pairs` itself, not one entry below it.
    if (pair == nullptr || !pair->is_string()) {
      return EditCall{"DELETE", "/pairs", std::nullopt};
    }
    // The id is appended to the request path, where a slash or a question mark would change the
    // route, so it has to pass as plain first.
    if (!is_plain_id(pair->get_string())) {
      return std::unexpected(
          failure_reply(400, "bad_request", in_language("没有这条对照", "No such pair.")));
    }
    return EditCall{"DELETE", "/pairs/" + std::string(pair->get_string()), std::nullopt};
  }
  if (kind == "promote") {
    // `pairId` is tried first and wins when both are given; the body carries just the member that
    // matched. One that is not a text is passed over: {"pairId":null,"word":"ETL"} sends
    // {"word":"ETL"}.
    for (const char* key : {"pairId", "word"}) {
      const auto* found = given(key);
      if (found != nullptr && found->is_string()) {
        return EditCall{"POST", "/team-words/promote", json::object{{key, *found}}};
      }
    }
    return std::unexpected(
        failure_reply(400, "bad_request", in_language("哪个词？", "Which word?")));
  }
  if (kind == "my-words") {
    return EditCall{"PUT", "/my-words", json::object{{"words", words()}}};
  }
  if (kind == "team-words") {
    // The version goes along with the words so that the cloud can answer 409 when the team's list
    // has changed since; an absent one is sent as 0.
    const auto* version = given("version");
    return EditCall{
        "PUT", "/team-words",
        json::object{{"words", words()}, {"version", version ? *version : json::value(0)}}};
  }
  return std::unexpected(failure_reply(404, "no_route", "No such change."));
}

// The cloud's message wins over the local wording. Its `team` is passed on as received, not
// reshaped by `team_words`, so its form differs from the `team` of a normal read.
SpeechReply version_conflict(const json::value& body) {
  json::object reply{{"error", "version_conflict"}};
  const auto* message = member_of(body, "message");
  reply["message"] =
      message ? *message
              : json::value(in_language("别人刚改过团队的词，请刷新后再改",
                                        "Someone else changed the team words: look again, then "
                                        "change them."));
  if (const auto* team = member_of(body, "team")) {
    reply["team"] = *team;
  }
  return {409, std::move(reply)};
}

} // namespace

json::object cloud_vocabulary(const json::value& body) {
  const auto* team = member_of(body, "team");
  const bool has_team = team != nullptr && team->is_object();
  const auto* mine = member_of(body, "mine");
  const bool has_mine = mine != nullptr && mine->is_object();
  const auto mine_member = [&](std::string_view key) {
    const auto* found = has_mine ? member_of(*mine, key) : nullptr;
    return found ? *found : json::value(json::array{});
  };
  const auto* can_edit = has_team ? member_of(*team, "canEdit") : nullptr;
  const auto* version = has_team ? member_of(*team, "version") : nullptr;
  json::object out;
  // Null means there is no team, while [] means a team without usable words.
  out["team"] = has_team ? json::value(team_words(*team)) : json::value(nullptr);
  out["teamVersion"] = version ? *version : json::value(nullptr);
  // Only a literal true grants editing; an absent or non-boolean member reads as false.
  out["canEdit"] = can_edit != nullptr && can_edit->is_bool() && can_edit->get_bool();
  out["mine"] = mine_member("words");
  out["pairs"] = mine_member("pairs");
  out["where"] = "site";
  // A limit that is not a positive integer is left out, so a reader never sees 0 or null as a
  // maximum.
  if (const auto* most = has_team ? member_of(*team, "maxWords") : nullptr;
      positive_integer(most)) {
    out["teamMaxWords"] = *most;
  }
  if (const auto* most = has_mine ? member_of(*mine, "maxWords") : nullptr;
      positive_integer(most)) {
    out["myMaxWords"] = *most;
  }
  const auto* team_chars = has_team ? member_of(*team, "maxChars") : nullptr;
  const auto* top_chars = member_of(body, "maxChars");
  // The team's limit goes before the one at the top of the body: team 40 and top 60 give 40, team
  // 0 and top 60 give 60.
  if (positive_integer(team_chars)) {
    out["maxChars"] = *team_chars;
  } else if (positive_integer(top_chars)) {
    out["maxChars"] = *top_chars;
  }
  return out;
}

// `caller` is taken by value because the coroutine still uses it after `co_await`, when a
// referenced argument could be gone. Only a refused sign-in falls back to the local file; other
// failures are reported, as local words could differ from the cloud's.
asio::awaitable<SpeechReply> read_vocabulary(VocabularyCaller caller) {
  if (!caller.token) {
    co_return speech::local_vocabulary_reply(caller.service->vocabulary_file);
  }
  DictationCall call{"GET", caller.site, dictation_path(caller.scope), *caller.token};
  auto outcome = co_await dictation_request(std::move(call));
  switch (outcome.kind) {
  case DictationOutcome::Kind::Ok:
    co_return speech::ok_reply(cloud_vocabulary(outcome.body));
  case DictationOutcome::Kind::SignedOut:
    co_return speech::local_vocabulary_reply(caller.service->vocabulary_file);
  case DictationOutcome::Kind::Rejected:
  case DictationOutcome::Kind::Unreachable:
    break;
  }
  co_return cloud_failure_reply(outcome);
}

asio::awaitable<SpeechReply> edit_vocabulary(VocabularyCaller caller, std::string kind,
                                             json::value params) {
  SpeechReply reply;
  bool succeeded = false;
  if (!caller.token) {
    reply = speech::edit_local_vocabulary(caller.service->vocabulary_file, kind, params);
    succeeded = reply.status == 200;
  } else {
    auto call = edit_call(kind, params);
    if (!call) {
      co_return std::move(call.error());
    }
    // The call's own parts may be given away here, but `kind` and `params` must stay intact: the
    // SignedOut case below needs them for the local edit.
    DictationCall sent{call->method, caller.site, dictation_path(caller.scope) + call->suffix,
                       *caller.token, std::move(call->body)};
    auto outcome = co_await dictation_request(std::move(sent));
    switch (outcome.kind) {
    case DictationOutcome::Kind::Ok:
      succeeded = true;
      break;
    case DictationOutcome::Kind::SignedOut:
      reply = speech::edit_local_vocabulary(caller.service->vocabulary_file, kind, params);
      succeeded = reply.status == 200;
      break;
    case DictationOutcome::Kind::Rejected:
      reply = outcome.status == 409 ? version_conflict(outcome.body) : cloud_failure_reply(outcome);
      break;
    case DictationOutcome::Kind::Unreachable:
      reply = cloud_failure_reply(outcome);
      break;
    }
  }
  // Done after failures too, because an unreachable cloud may have applied the edit before its
  // answer was lost. It has to come before `caller` is moved into the final read.
  caller.service->forget_cached_context(caller.scope);
  if (!succeeded) {
    co_return reply;
  }
  co_return co_await read_vocabulary(std::move(caller));
}

} // namespace lanternix::core
