/*
 * Turns one tablet request into one answer on its channel. handle_channel_request chooses by path
 * between serve_local_route and the app's request operation, which it races against the host's
 * closing. Local routes return a RouteAnswer, so that a screen's removal of itself can wait until
 * send_answer has run. The host's state, name and log have a mutex each, and the functions here
 * lock them in turn, not nested. Routes work on the Screen copy they were handed, so
 * update_own_screen looks the stored record up again under the lock before it writes.
 */
#include "core/remote/local_routes.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "core/remote/channel_frames.hpp"
#include "core/remote/screen_views.hpp"
#include "engines/sql/chars.hpp"
#include "engines/utf8.hpp"
#include "remote/fingerprint.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <charconv>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view route_prefix = "/_remote";

struct RouteAnswer {
  TabletAnswer answer;
  // Set only when the caller removes itself; handle_channel_request acts on it after the answer is
  // sent.
  bool revoke_self = false;
};

TabletAnswer json_answer(const json::value& value) {
  return TabletAnswer{200, base::to_json_text(value), "application/json", {}};
}

TabletAnswer local_only() {
  return error_answer(403, "local_only", "Only on the computer itself.");
}

// A body that is not an object, a missing member and a member of another type all give none, so
// callers treat a wrongly typed member as an absent one.
std::optional<std::string> member_string(const json::value& body, std::string_view key) {
  const json::object* object = body.if_object();
  const json::value* value = object ? object->if_contains(key) : nullptr;
  return value && value->is_string() ? std::optional(std::string(value->get_string()))
                                     : std::nullopt;
}

TabletAnswer info(RemoteHost& host, const Screen& screen) {
  std::optional<std::string> host_id;
  {
    std::lock_guard lock(host.state_mutex);
    // An emptied host id means the relay no longer knows the host, so it is reported as null, just
    // like having no registration.
    if (host.state.registration && !host.state.registration->host_id.empty()) {
      host_id = host.state.registration->host_id;
    }
  }
  std::string name;
  {
    std::lock_guard lock(host.name_mutex);
    name = host.name;
  }
  return json_answer(
      json::object{{"protocol", 2},
                   {"product", host.config.product},
                   {"hostId", host_id ? json::value(*host_id) : json::value(nullptr)},
                   {"name", name},
                   {"platform", host.config.platform},
                   {"fingerprint", remote::key_fingerprint_text(host.key.public_key)},
                   {"fingerprintDigits", remote::key_fingerprint_digits(host.key.public_key)},
                   {"screen", own_screen_json(screen)}});
}

// "limit=" of the query's first such piece: an optional "+" and digits; else 100; within 1..1000.
std::size_t log_limit(std::string_view query) {
  while (true) {
    const auto amp = std::min(query.find('&'), query.size());
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("limit=")) {
      std::string_view value = piece.substr(6);
      // std::from_chars takes no plus sign, so one is removed by hand.
      if (value.starts_with('+')) {
        value.remove_prefix(1);
      }
      std::uint64_t limit = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), limit);
      // The whole value must be digits: "limit=5x", "limit=" and a number too big for 64 bits all
      // give 100. A number that parses is clamped instead, so "limit=0" gives 1 and "limit=5000"
      // gives 1000.
      if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return 100;
      }
      return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, 1000));
    }
    if (amp == query.size()) {
      return 100;
    }
    query.remove_prefix(amp + 1);
  }
}

TabletAnswer read_log(RemoteHost& host, std::string_view query) {
  return json_answer(
      json::object{{"entries", log_json(read_log_entries(host, log_limit(query), std::nullopt))}});
}

// The push member of a PUT: none to keep, a null to remove, a registration, or bad_push.
using PushChange = std::optional<std::optional<PushRegistration>>;
// The outer optional says whether to change anything, the inner one what to store. No "push"
// member gives an empty outer value, and null gives a set outer value around an empty inner one. A
// push of another type, such as a string, is treated as absent and keeps the stored registration.
std::expected<PushChange, TabletAnswer> push_change(const json::value& body) {
  const json::object* object = body.if_object();
  const json::value* push = object ? object->if_contains("push") : nullptr;
  if (push == nullptr) {
    return PushChange();
  }
  if (push->is_null()) {
    return PushChange(std::optional<PushRegistration>());
  }
  if (!push->is_object()) {
    return PushChange();
  }
  PushRegistration registration{member_string(*push, "platform").value_or(""),
                                member_string(*push, "token").value_or(""), false};
  const json::value* sandbox = push->get_object().if_contains("sandbox");
  registration.sandbox = sandbox && sandbox->is_bool() && sandbox->get_bool();
  const std::size_t size = registration.token.size();
  // A relay registration needs no token, so one that was sent is dropped, though a token over 4096
  // bytes still fails: it falls through to the next test, where "relay" is neither of the two
  // platforms allowed.
  if (registration.platform == "relay" && size <= 4096) {
    registration.token.clear();
  } else if ((registration.platform != "apns" && registration.platform != "fcm") || size == 0 ||
             size > 4096) {
    return std::unexpected(error_answer(400, "bad_push", "Bad push registration."));
  }
  return PushChange(std::optional(std::move(registration)));
}

// The id of the screen's latest allowed pairing entry, newest first; none when the log has lost it.
std::optional<std::uint64_t> allowed_pairing_entry(const std::vector<LogEntry>& log,
                                                   const std::string& screen) {
  // Walking backwards finds the latest pairing because newer entries stand at the end of the log.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->screen == screen && it->kind == "pairing" && it->outcome == "allowed") {
      return it->id;
    }
  }
  return std::nullopt;
}

// A screen that names itself at its first registration is still the device the person just
// allowed: its pairing entry and what came after it take the new name too. Later renames reach
// only the channel entries still open, so the log keeps the names the person saw at the time.
void rename_log_entries(RemoteHost& host, const std::string& screen, const std::string& old_name,
                        const std::string& new_name, bool first_registration) {
  // Held through the save as well, so that the log written is the one just changed and no other
  // entry slips in between.
  std::lock_guard lock(host.log_mutex);
  // If the allowed pairing has id 7, entries from 7 up that bear the old name are renamed and
  // entry 5 keeps it. With no such pairing, only open channel entries qualify.
  const auto since =
      first_registration ? allowed_pairing_entry(host.log, screen) : std::optional<std::uint64_t>();
  bool changed = false;
  for (auto& entry : host.log) {
    const bool open_channel = entry.kind == "channel" && !entry.disconnected_at;
    if (entry.screen == screen && entry.screen_name == old_name &&
        (open_channel || (since && entry.id >= *since))) {
      entry.screen_name = new_name;
      changed = true;
    }
  }
  if (changed) {
    (void)host.config.store.save_log(host.log);
  }
}

// Applies the body to a copy and stores it only once every check has passed, so a refused key or
// push registration leaves the name and platform unchanged too. A name or platform that is
// unusable is skipped without an error, and the old value stays.
TabletAnswer update_own_screen(RemoteHost& host, Screen updated, const json::value& body) {
  if (auto name = member_string(body, "name")) {
    const auto cut = base::first_chars(engines::trim_white_space(*name), 60);
    if (!cut.empty()) {
      updated.name = cut;
    }
  }
  if (auto platform = member_string(body, "platform")) {
    const auto cut = base::first_chars(engines::trim_white_space(*platform), 20);
    // One character outside ASCII letters, digits and the hyphen rejects the whole value:
    // "iPad-OS" is taken, "iPad OS" is not. The unsigned char parameter matters, as std::isalnum
    // is undefined for negative values.
    if (!cut.empty() && std::all_of(cut.begin(), cut.end(),
                                    [](unsigned char c) { return std::isalnum(c) || c == '-'; })) {
      updated.platform = cut;
    }
  }
  if (auto sign = member_string(body, "signPub")) {
    auto bytes = remote::b64url_decode(*sign);
    if (!bytes || !remote::parse_public_key(*bytes)) {
      return error_answer(400, "bad_key", "Bad signing key.");
    }
    // Sending the pinned key again is accepted, so a tablet can repeat its registration; only a
    // different key is a conflict.
    if (updated.signing_key && *updated.signing_key != *sign) {
      return error_answer(409, "signing_key_pinned",
                          "This screen's signing key is pinned; pair again to change it.");
    }
    updated.signing_key = *sign;
  }
  auto push = push_change(body);
  if (!push) {
    return push.error();
  }
  // The first star reaches the outer optional, whether to change; the second the inner one, which
  // may be empty and then clears the stored registration.
  if (*push) {
    updated.push = **push;
  }
  std::string old_name;
  bool first_registration = false;
  {
    std::lock_guard lock(host.state_mutex);
    // The screen may have been removed since the request began. Looking it up again under the lock
    // keeps this write from bringing a removed screen back.
    auto found = std::find_if(host.state.screens.begin(), host.state.screens.end(),
                              [&](const Screen& s) { return s.id == updated.id; });
    if (found == host.state.screens.end()) {
      return error_answer(403, "revoked", screen_removed_text);
    }
    // Both facts must be read before the record is overwritten. A stored record without a signing
    // key marks this as the first registration, which decides how far back the log is renamed.
    old_name = found->name;
    first_registration = !found->signing_key.has_value();
    *found = updated;
  }
  // The block above has released the state lock by now, so the save, the log rename and the notice
  // all run without it.
  save_host_state(host);
  if (old_name != updated.name) {
    rename_log_entries(host, updated.id, old_name, updated.name, first_registration);
    host.notices.send(ScreenNotice{updated.id, updated.name, old_name, first_registration});
  }
  return json_answer(json::object{{"screen", own_screen_json(updated)}});
}

// A screen may remove itself without further proof. Removing another one takes the host's
// permission, an existing target and a signed decision to allow it, checked in that order.
RouteAnswer remove_screen(RemoteHost& host, const Screen& caller, std::string_view id,
                          const json::value& body) {
  if (id == caller.id) {
    return {json_answer(json::object{{"ok", true}}), true};
  }
  if (!host.config.allow_remote_revoke) {
    return {local_only()};
  }
  if (!find_screen(host, id)) {
    return {error_answer(404, "no_screen", "No such screen.")};
  }
  const std::string token = member_string(body, "decision").value_or("");
  // Without a verifier the decision counts as "unsigned", so the removal is refused, not let
  // through. The error text of a failed check becomes the answer's error code.
  auto decision = host.config.verify_decision
                      ? host.config.verify_decision(caller, token, "remote.revoke", id)
                      : std::expected<std::string, std::string>(std::unexpected("unsigned"));
  if (!decision) {
    return {error_answer(403, decision.error(), "The signed decision was not accepted.")};
  }
  // A decision can be validly signed and still say no, so its content is checked apart from its
  // signature.
  if (*decision != "allow") {
    return {error_answer(400, "not_allowed", "The decision was not to revoke.")};
  }
  revoke_screen(host, id, caller.id);
  return {json_answer(json::object{{"ok", true}})};
}

RouteAnswer serve_local_route(RemoteHost& host, const Screen& screen, std::string_view method,
                              std::string_view target, const std::optional<remote::Bytes>& body) {
  // With no question mark, find gives npos and the minimum becomes the target's length, so the
  // whole target is the path. "/_remote/log?limit=5" splits into "/_remote/log" and "limit=5".
  const auto mark = std::min(target.find('?'), target.size());
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark < target.size() ? target.substr(mark + 1) : "";
  json::value parsed;
  if (body) {
    boost::system::error_code error;
    parsed = json::parse(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), error);
    // A body that is not JSON becomes null, in which the routes find no members, just as if no
    // body had come.
    if (error) {
      parsed = nullptr;
    }
  }
  const std::string_view screens_prefix = "/_remote/screens/";
  if (method == "GET" && path == "/_remote/info") {
    return {info(host, screen)};
  }
  if (method == "GET" && path == "/_remote/screens") {
    return {host.config.allow_screen_list
                ? json_answer(json::object{{"screens", screen_views_json(host, screen.id)}})
                : local_only()};
  }
  if (method == "PUT" && path == "/_remote/screen") {
    return {update_own_screen(host, screen, parsed)};
  }
  // All that follows the prefix is taken as the screen id, without decoding.
  if (method == "DELETE" && path.starts_with(screens_prefix)) {
    return remove_screen(host, screen, path.substr(screens_prefix.size()), parsed);
  }
  if (method == "GET" && path == "/_remote/log") {
    return {read_log(host, query)};
  }
  return {error_answer(404, "no_route", "No such route.")};
}

} // namespace

TabletAnswer error_answer(std::uint16_t status, std::string_view code, std::string_view message) {
  TabletAnswer answer = json_answer(json::object{{"error", code}, {"message", message}});
  answer.status = status;
  return answer;
}

void send_answer(RemoteHost& host, Channel& channel, const ChannelRequest& request,
                 TabletAnswer answer) {
  // The content type has its own "ct" member, so a "content-type" header is taken out of the list
  // and not sent twice. It serves only when the answer sets no content_type itself.
  std::optional<std::string> fallback_type;
  for (auto it = answer.headers.begin(); it != answer.headers.end(); ++it) {
    if (it->first == "content-type") {
      fallback_type = std::move(it->second);
      answer.headers.erase(it);
      // Erasing invalidates the iterator, so the loop has to end here.
      break;
    }
  }
  // The message is written as text around the body, which is escaped straight from the answer's
  // buffer into a block sized for it: a large answer is never copied into a JSON value first.
  base::JsonTextWriter res(answer.body.size() + answer.body.size() / 8 + 256);
  res.literal(R"({"t":"res","id":)");
  res.value(request.id);
  res.literal(R"(,"s":)");
  res.integer(static_cast<std::uint64_t>(answer.status));
  res.literal(R"(,"b":)");
  // JSON strings must be valid UTF-8, which decides the form of the body. The "b64" flag below is
  // written only for the base64 form; a body with replacement characters goes out unmarked, as
  // ordinary text.
  const bool utf8 = base::is_utf8(answer.body);
  const bool encoded = !utf8 && request.rb64;
  if (utf8) {
    res.string(answer.body);
  } else if (encoded) {
    res.string(base::base64_encode(answer.body));
  } else {
    res.string(engines::utf8_lossy(answer.body));
  }
  if (answer.content_type || fallback_type) {
    res.literal(R"(,"ct":)");
    res.string(answer.content_type ? *answer.content_type : *fallback_type);
  }
  if (encoded) {
    res.literal(R"(,"b64":true)");
  }
  if (!answer.headers.empty()) {
    json::object headers;
    for (auto& [name, value] : answer.headers) {
      // Assigning by name means that a header given twice keeps only its last value.
      headers[name] = value;
    }
    res.literal(R"(,"h":)");
    res.value(headers);
  }
  res.put('}');
  send_text_on_channel(host, channel, std::move(res).finish());
}

// Takes its arguments by value because the coroutine may outlive the caller's own: the frame keeps
// the host, the channel and the budget hold alive across the wait.
asio::awaitable<void> handle_channel_request(std::shared_ptr<RemoteHost> host, Screen screen,
                                             std::shared_ptr<Channel> channel,
                                             ChannelRequest request, InflightHold message) {
  if (!host) {
    co_return;
  }
  RouteAnswer routed;
  // The prefix must be the whole path or be followed by a slash, so "/_remotely" still goes to the
  // app.
  if (request.path == route_prefix || request.path.starts_with("/_remote/")) {
    routed = serve_local_route(*host, screen, request.method, request.path, request.body);
  } else if (host->config.request) {
    // Named values, not temporaries: g++ 12 destroys a temporary aggregate handed to a coroutine
    // twice.
    TabletCaller caller{screen, host, channel};
    TabletRequest app_request{request.method, request.path, request.headers, request.body};
    // A request the app still works on when the host shuts down is given up: its channel has
    // gone, and the core's stop must not wait for it.
    auto asked = host->config.request(std::move(caller), std::move(app_request));
    auto closed = host->closing.wait_until([](bool ending) { return ending; });
    using namespace asio::experimental::awaitable_operators;
    // The first of the two to finish cancels the other. Index 1 means the host is closing: no
    // answer is sent, and the hold is given back as the coroutine's frame is destroyed.
    auto first = co_await (std::move(asked) || std::move(closed));
    if (first.index() == 1) {
      co_return;
    }
    routed.answer = std::get<0>(std::move(first));
  } else {
    routed.answer = error_answer(404, "no_route", "No such route.");
  }
  send_answer(*host, *channel, request, std::move(routed.answer));
  message.release(); // the answer is out: the tablet may send as much again
  if (routed.revoke_self) {
    revoke_screen(*host, screen.id, screen.id);
  }
}

} // namespace lanternix::core
