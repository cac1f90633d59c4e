/*
 * Turns the host's state and its connection log into JSON values and reads both back from text.
 * Each reader lays a `Members` over one JSON object, fills a default-built record field by field
 * and ends with `done`, which gives out either the record or the failure. Nested records go
 * through readers of the same shape, and their failure text climbs up unchanged, so one bad field
 * refuses the whole document. Writers and readers share their key names as plain literals, so a
 * renamed key has to change on both sides.
 */
#include "core/remote/host_records.hpp"

#include "core/store/record_reader.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// An absent value is written as an explicit null rather than left out; `text_or_null` reads null
// and a missing member alike.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::value optional_int(const std::optional<std::int64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

// The members of one stored object, read in the record's order; the first failure is kept and
// every later read does nothing.
class Members {
public:
  // A value that is no object leaves `object_` null but sets `failure_` as well, and `get` tests
  // the failure before it touches the pointer. `value` has to outlive this reader, which keeps
  // only a pointer into it.
  Members(const json::value& value, std::string_view label) {
    object_ = value.if_object();
    if (object_ == nullptr) {
      failure_ = "invalid type: " + json_kind_text(value) + ", expected " + std::string(label);
    }
  }

  // The member; none when missing (a failure when `required`) or after a failure.
  const json::value* get(std::string_view key, bool required) {
    if (failure_) {
      return nullptr;
    }
    const json::value* value = object_->if_contains(key);
    if (value == nullptr && required) {
      failure_ = "missing field `" + std::string(key) + "`";
    }
    // A missing optional member comes back as null without a failure, so the caller's field keeps
    // its default. Members that no reader asks for are passed over silently.
    return value;
  }

  void text(std::string_view key, std::string& out, bool required = true) {
    if (const json::value* value = get(key, required)) {
      // Both arms of the conditional need the same type, and `wrong` returns void, hence the cast.
      // With `required` false the member may be missing, but a null still fails here as a wrong
      // type.
      value->is_string() ? void(out = value->get_string()) : wrong(*value, "a string");
    }
  }

  void text_or_null(std::string_view key, std::optional<std::string>& out) {
    if (const json::value* value = get(key, false); value && !value->is_null()) {
      value->is_string() ? void(out = std::string(value->get_string())) : wrong(*value, "a string");
    }
  }

  void boolean(std::string_view key, bool& out) {
    if (const json::value* value = get(key, false)) {
      value->is_bool() ? void(out = value->get_bool()) : wrong(*value, "a boolean");
    }
  }

  void integer(std::string_view key, std::int64_t& out, bool required = true) {
    if (const json::value* value = get(key, required)) {
      // The parser stores a whole number as int64 when it fits, as uint64 above that range, and as
      // a double when written with a fraction or exponent. So 5 is accepted, while 5.0 and
      // 9223372036854775808 are refused.
      value->is_int64() ? void(out = value->get_int64()) : wrong(*value, "i64");
    }
  }

  void integer_or_null(std::string_view key, std::optional<std::int64_t>& out) {
    if (const json::value* value = get(key, false); value && !value->is_null()) {
      std::int64_t number = 0;
      // On a wrong type `number` stays 0 and is still assigned below; that does no harm, because
      // the kept failure makes `done` discard the record.
      integer(key, number);
      out = number;
    }
  }

  void unsigned_int(std::string_view key, std::uint64_t& out, std::uint64_t max) {
    if (const json::value* value = get(key, true)) {
      // Both integer kinds must be handled: a parsed 7 arrives as int64, and only values above the
      // int64 maximum arrive as uint64. The sign is tested before the cast, since -1 would
      // otherwise turn into a huge number. With `max` at UINT32_MAX, 4294967295 passes and
      // 4294967296 fails as not a "u32".
      if (value->is_uint64() && value->get_uint64() <= max) {
        out = value->get_uint64();
      } else if (value->is_int64() && value->get_int64() >= 0 &&
                 static_cast<std::uint64_t>(value->get_int64()) <= max) {
        out = static_cast<std::uint64_t>(value->get_int64());
      } else {
        wrong(*value, max == UINT32_MAX ? "u32" : "u64");
      }
    }
  }

  // Each element of an array member, read with `read` into `out`.
  template <typename T, typename Read>
  void list(std::string_view key, std::vector<T>& out, Read read) {
    // A missing list leaves `out` as it was, but a null is refused as not being a sequence.
    const json::value* value = get(key, false);
    if (value == nullptr) {
      return;
    }
    if (!value->is_array()) {
      return wrong(*value, "a sequence");
    }
    for (const auto& element : value->get_array()) {
      auto item = read(element);
      if (!item) {
        // Elements read before the bad one stay in `out`; they go no further, because `done`
        // returns the failure.
        failure_ = item.error();
        return;
      }
      out.push_back(std::move(*item));
    }
  }

  // A nested record or null.
  template <typename T, typename Read>
  void record_or_null(std::string_view key, std::optional<T>& out, Read read) {
    if (const json::value* value = get(key, false); value && !value->is_null()) {
      auto item = read(*value);
      item ? void(out = std::move(*item)) : void(failure_ = item.error());
    }
  }

  template <typename T> RecordRead<T> done(T value) const {
    if (failure_) {
      return std::unexpected(*failure_);
    }
    return value;
  }

private:
  void wrong(const json::value& value, std::string_view expected) {
    // Callers get here only after `get` returned a member, which means no failure was set yet, so
    // this never overwrites an earlier one.
    failure_ = "invalid type: " + json_kind_text(value) + ", expected " + std::string(expected);
  }

  const json::object* object_ = nullptr;
  std::optional<std::string> failure_;
};

RecordRead<Registration> registration_of(const json::value& value) {
  Members members(value, "struct Registration");
  Registration out;
  members.text("relay", out.relay);
  members.text("hostId", out.host_id);
  members.text("secret", out.secret);
  members.text("owner", out.owner);
  return members.done(std::move(out));
}

RecordRead<PushRegistration> push_of(const json::value& value) {
  Members members(value, "struct PushRegistration");
  PushRegistration out;
  members.text("platform", out.platform);
  // Only `platform` must be present; a registration without `token` or `sandbox` keeps the
  // defaults of those fields.
  members.text("token", out.token, false);
  members.boolean("sandbox", out.sandbox);
  return members.done(std::move(out));
}

RecordRead<Screen> screen_of(const json::value& value) {
  Members members(value, "struct Screen");
  Screen out;
  members.text("id", out.id);
  members.text("name", out.name);
  members.text("platform", out.platform);
  members.text("pub", out.pub);
  members.text_or_null("signingKey", out.signing_key);
  members.integer("pairedAt", out.paired_at);
  members.integer_or_null("lastSeen", out.last_seen);
  members.record_or_null("push", out.push, push_of);
  return members.done(std::move(out));
}

RecordRead<Seen> seen_of(const json::value& value) {
  Members members(value, "struct Seen");
  Seen out;
  members.text("key", out.key);
  members.integer("exp", out.exp);
  return members.done(std::move(out));
}

RecordRead<LogEntry> log_entry_of(const json::value& value) {
  Members members(value, "struct LogEntry");
  LogEntry out;
  members.unsigned_int("id", out.id, UINT64_MAX);
  members.text("kind", out.kind);
  members.text("screen", out.screen);
  members.text("screenName", out.screen_name);
  members.integer("connectedAt", out.connected_at);
  members.integer_or_null("disconnectedAt", out.disconnected_at);
  members.text_or_null("outcome", out.outcome);
  // Any JSON kind is accepted and copied whole, null included.
  if (const json::value* info = members.get("info", false)) {
    out.info = *info;
  }
  return members.done(std::move(out));
}

json::value screen_json(const Screen& screen) {
  json::value push = nullptr;
  if (screen.push) {
    push = json::object{{"platform", screen.push->platform},
                        {"token", screen.push->token},
                        {"sandbox", screen.push->sandbox}};
  }
  return json::object{{"id", screen.id},
                      {"name", screen.name},
                      {"platform", screen.platform},
                      {"pub", screen.pub},
                      {"signingKey", optional_text(screen.signing_key)},
                      {"pairedAt", screen.paired_at},
                      {"lastSeen", optional_int(screen.last_seen)},
                      {"push", std::move(push)}};
}

RecordRead<json::value> parsed_document(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error) {
    return std::unexpected(error.message());
  }
  // The check needs the raw text: a parsed object holds each key once, so a repeated one can no
  // longer be seen in `value`.
  if (auto twice = duplicate_top_level_key(text)) {
    return std::unexpected("duplicate field `" + *twice + "`");
  }
  return value;
}

} // namespace

json::value host_state_json(const HostState& state) {
  json::value registration = nullptr;
  if (state.registration) {
    const auto& r = *state.registration;
    registration = json::object{
        {"relay", r.relay}, {"hostId", r.host_id}, {"secret", r.secret}, {"owner", r.owner}};
  }
  json::array screens;
  for (const auto& screen : state.screens) {
    screens.push_back(screen_json(screen));
  }
  json::array seen;
  for (const auto& entry : state.seen) {
    seen.push_back(json::object{{"key", entry.key}, {"exp", entry.exp}});
  }
  return json::object{{"version", state.version},
                      {"key", state.key},
                      {"registration", std::move(registration)},
                      {"screens", std::move(screens)},
                      {"seen", std::move(seen)},
                      {"disabled", state.disabled}};
}

RecordRead<HostState> read_host_state(std::string_view text) {
  auto document = parsed_document(text);
  if (!document) {
    return std::unexpected(document.error());
  }
  Members members(*document, "struct HostState");
  HostState state;
  std::uint64_t version = 0;
  members.unsigned_int("version", version, UINT32_MAX);
  // The bound given above makes this narrowing lossless; after a failed read it just casts the
  // initial 0.
  state.version = static_cast<std::uint32_t>(version);
  // The key is required but its shape is not checked here: whatever JSON value is stored, even
  // null, is copied as it stands.
  if (const json::value* key = members.get("key", true)) {
    state.key = *key;
  }
  members.record_or_null("registration", state.registration, registration_of);
  members.list("screens", state.screens, screen_of);
  members.list("seen", state.seen, seen_of);
  members.boolean("disabled", state.disabled);
  return members.done(std::move(state));
}

json::value log_entry_json(const LogEntry& entry) {
  return json::object{{"id", entry.id},
                      {"kind", entry.kind},
                      {"screen", entry.screen},
                      {"screenName", entry.screen_name},
                      {"connectedAt", entry.connected_at},
                      {"disconnectedAt", optional_int(entry.disconnected_at)},
                      {"outcome", optional_text(entry.outcome)},
                      {"info", entry.info}};
}

json::array log_json(const std::vector<LogEntry>& entries) {
  json::array out;
  for (const auto& entry : entries) {
    out.push_back(log_entry_json(entry));
  }
  return out;
}

// The root is an array, so this parses by itself instead of through `parsed_document`, and
// repeated keys are not looked for. `[]` gives an empty log, whereas an empty text is a parse
// error. Entries keep their stored order.
RecordRead<std::vector<LogEntry>> read_log(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error) {
    return std::unexpected(error.message());
  }
  if (!value.is_array()) {
    return std::unexpected("invalid type: " + json_kind_text(value) + ", expected a sequence");
  }
  std::vector<LogEntry> entries;
  for (const auto& element : value.get_array()) {
    auto entry = log_entry_of(element);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

} // namespace lanternix::core
