/*
 * Turns failures reported by MongoDB and Elasticsearch into this module's errors and texts.
 * `mongo_error_text` chooses the error kind from the driver's kind and code, and shortens a server
 * selection message through `server_selection_summary`. `engine_error_detail` tries the reply's
 * JSON first, then its raw body, then the status alone. Many helpers return views into their
 * input, so the text is copied into a `std::string` before it leaves.
 */
#include "engines/foreign_error.hpp"

#include "base/text.hpp"
#include "engines/sql/chars.hpp"

#include <boost/beast/http/status.hpp>
#include <vector>

namespace lanternix::engines {

namespace {

constexpr std::string_view address_marker = "Address: ";
constexpr std::string_view kind_marker = "Kind: ";
constexpr std::string_view set_name_marker = "Set Name: ";
constexpr std::size_t body_detail_chars = 500;

// The failure text of one server's segment: after "Kind: ", cut before ", labels" and then
// before " },".
std::string_view failure_kind(std::string_view segment) {
  auto at = segment.find(kind_marker);
  if (at == std::string_view::npos) {
    return {};
  }
  auto kind = segment.substr(at + kind_marker.size());
  // A marker that isn't found leaves the text whole, because `substr` with `npos` as its count
  // runs to the end.
  kind = kind.substr(0, kind.find(", labels"));
  kind = kind.substr(0, kind.find(" },"));
  return trim_white_space(kind);
}

std::string_view replica_set_name(std::string_view message) {
  auto at = message.find(set_name_marker);
  if (at == std::string_view::npos) {
    return {};
  }
  auto name = message.substr(at + set_name_marker.size());
  return trim_white_space(name.substr(0, name.find(',')));
}

// Null in gives null out, as for `first_element` and `string_of`, so lookups can be chained
// through a JSON reply of any shape without checks in between.
const boost::json::value* member(const boost::json::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) {
    return nullptr;
  }
  return value->as_object().if_contains(key);
}

const boost::json::value* first_element(const boost::json::value* value) {
  if (value == nullptr || !value->is_array() || value->as_array().empty()) {
    return nullptr;
  }
  return &value->as_array().front();
}

std::optional<std::string_view> string_of(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string_view(value->get_string());
}

std::optional<std::string> json_error_detail(const boost::json::value& body,
                                             std::string_view status) {
  // `error` may be a plain string: {"error": "bad request"} with status 400 gives "bad request
  // (400)".
  const auto* err = member(&body, "error");
  if (auto text = string_of(err)) {
    return base::format_placeholders("{} ({})", {*text, status});
  }
  const auto* root_cause = first_element(member(err, "root_cause"));
  // The first root cause is preferred over the outer error. Reason and type fall back separately,
  // so the reason can come from the root cause and the type from the outer error.
  auto reason = string_of(member(root_cause, "reason"));
  if (!reason) {
    reason = string_of(member(err, "reason"));
  }
  if (!reason) {
    // Without a reason the JSON gives no detail, and the caller falls back to the raw body.
    return std::nullopt;
  }
  auto type = string_of(member(root_cause, "type"));
  if (!type) {
    type = string_of(member(err, "type"));
  }
  // For example "index_not_found_exception: no such index [logs] (404)"; a missing type reads
  // "error".
  return base::format_placeholders("{}: {} ({})", {type.value_or("error"), *reason, status});
}

std::string_view reason_phrase(std::uint16_t status) {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(status);
  if (known == http::status::unknown) {
    return "<unknown status code>";
  }
  return http::obsolete_reason(known);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  auto decoded = decode_code_points(text);
  if (decoded.points.size() <= count) {
    return text;
  }
  // `offsets[count]` is where the first dropped character begins, so the cut never splits a
  // multi-byte character: "héllo" cut to 2 characters keeps 3 bytes, "hé". The size check above
  // keeps the index in range.
  return text.substr(0, decoded.offsets[count]);
}

} // namespace

EngineError mongo_error_text(const MongoDriverError& error) {
  switch (error.kind) {
  case MongoErrorKind::Authentication:
    return auth_error(error.message);
  case MongoErrorKind::Command:
    // These codes arrive as command failures but are reported as Auth, so the caller sees a
    // credentials or rights problem instead of a rejected statement.
    if (error.code == 13 || error.code == 18) {
      return auth_error(error.message);
    }
    if (error.code == 50) {
      // The driver's message is dropped here, as a Timeout error has no payload.
      return timeout_error();
    }
    // A reply without a code name reads as its message alone, not "message ()".
    if (error.code_name.empty()) {
      return query_error(error.message);
    }
    return query_error(base::format_placeholders("{} ({})", {error.message, error.code_name}));
  case MongoErrorKind::Io:
    return connect_error(error.message);
  case MongoErrorKind::ServerSelection:
    return connect_error(server_selection_summary(error.message));
  case MongoErrorKind::Other:
    break;
  }
  return query_error(error.message);
}

std::string server_selection_summary(std::string_view message) {
  std::vector<std::string> entries;
  std::string_view rest = message;
  // Each pass reads one server: "Address: a:1, Kind: refused, labels: x, Address: b:2, Type: y"
  // yields the entries "a:1 (refused)" and "b:2".
  for (auto at = rest.find(address_marker); at != std::string_view::npos;
       at = rest.find(address_marker)) {
    auto after = rest.substr(at + address_marker.size());
    auto address = trim_white_space(after.substr(0, after.find(',')));
    // The segment ends at the next address, so a server without a failure text doesn't borrow that
    // of the one after it.
    auto segment = after.substr(0, after.find(address_marker));
    auto kind = failure_kind(segment);
    entries.push_back(kind.empty() ? std::string(address)
                                   : base::format_placeholders("{} ({})", {address, kind}));
    // Moving past the marker just read makes the next search find the following server and
    // guarantees that the loop ends.
    rest = after;
  }
  if (entries.empty()) {
    // A message without addresses is returned whole, so its wording isn't lost.
    return std::string(message);
  }
  std::string joined;
  for (const auto& entry : entries) {
    joined += joined.empty() ? "" : "; ";
    joined += entry;
  }
  auto set_name = replica_set_name(message);
  // The word "None" in the message counts as no replica set name.
  if (!set_name.empty() && set_name != "None") {
    return base::format_placeholders("Server selection timeout — {} (replica set {})",
                                     {joined, set_name});
  }
  return base::format_placeholders("Server selection timeout — {}", {joined});
}

std::string engine_error_detail(const EsErrorReply& reply) {
  auto status = std::to_string(reply.status);
  if (reply.json) {
    if (auto detail = json_error_detail(*reply.json, status)) {
      return *detail;
    }
  }
  // Also reached when the JSON held no usable error; the body is then shown as it came, trimmed
  // and cut to `body_detail_chars` characters.
  auto body = trim_white_space(reply.body);
  if (body.empty()) {
    return base::format_placeholders("HTTP {} {}", {status, reason_phrase(reply.status)});
  }
  return base::format_placeholders("HTTP {}: {}", {status, first_chars(body, body_detail_chars)});
}

} // namespace lanternix::engines
