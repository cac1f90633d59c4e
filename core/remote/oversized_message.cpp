/*
 * Answers a tablet request that was dropped for its size, working from the kept beginning of its
 * JSON text. The text runs through a streaming parser whose handler, HeadMembers, keeps three
 * top-level scalars and lets the rest pass. If they show a request with an id, refuse_oversized
 * rebuilds enough of a ChannelRequest to address the answer and sends a 413 with the limits.
 * Otherwise it returns without sending.
 */
#include "core/remote/oversized_message.hpp"

#include "agent/attachments/attachments.hpp"
#include "base/json_text.hpp"
#include "core/language.hpp"
#include "core/remote/local_routes.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::system::error_code;

// Collects the scalar values of the top-level members "t", "id" and "rb64" of a JSON object
// while it is parsed, as far as the text goes; everything else passes by.
class HeadMembers {
public:
  // basic_parser requires its handler to declare these four limits; the largest size_t sets none
  // in practice.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  json::object members;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return nest(); }
  bool on_object_end(std::size_t, error_code&) { return unnest(); }
  bool on_array_begin(error_code&) { return nest(); }
  bool on_array_end(std::size_t, error_code&) { return unnest(); }
  // The parser may deliver a key in pieces: "rb64" can come as "rb" here and "64" in on_key, so
  // key_ gathers them until on_key sees the last piece.
  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(part);
    }
    return true;
  }
  bool on_key(json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(part);
      wanted_ = key_ == "t" || key_ == "id" || key_ == "rb64";
      // A wanted key stays in key_ because take() files the value under it; any other is cleared
      // so that the next key starts empty.
      if (!wanted_) {
        key_.clear();
      }
    }
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, error_code&) {
    if (taking()) {
      text_.append(part);
    }
    return true;
  }
  bool on_string(json::string_view part, std::size_t, error_code&) {
    // Strings inside nested values fail taking(), so text_ holds pieces of a wanted top-level
    // string and nothing else.
    if (taking()) {
      text_.append(part);
      take(json::string(text_));
      text_.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, error_code&) { return take(value); }
  bool on_uint64(std::uint64_t value, json::string_view, error_code&) { return take(value); }
  bool on_double(double value, json::string_view, error_code&) { return take(value); }
  bool on_bool(bool value, error_code&) { return take(value); }
  bool on_null(error_code&) { return take(nullptr); }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

private:
  bool taking() const { return depth_ == 1 && wanted_; }
  bool take(json::value value) {
    // A repeated member overwrites the earlier one, so the last value read wins.
    if (taking()) {
      members[key_] = std::move(value);
    }
    // Only a value at depth 1 finishes the top-level member; deeper scalars leave wanted_ and key_
    // for unnest() to reset.
    if (depth_ == 1) {
      wanted_ = false;
      key_.clear();
    }
    return true;
  }
  // A wanted member whose value is an object or array is not taken.
  bool nest() {
    ++depth_;
    return true;
  }
  bool unnest() {
    // Back at depth 1 the nested value of a top-level member has ended. In
    // {"id":{"a":1},"t":"req"} key_ still holds "id" here; uncleared, the next key would read
    // "idt" and "t" would be missed.
    if (--depth_ == 1) {
      wanted_ = false;
      key_.clear();
    }
    return true;
  }

  int depth_ = 0;
  bool wanted_ = false;
  std::string key_;
  std::string text_;
};

// The members the head of a message shows.
json::object head_members(const remote::Bytes& head) {
  // The first byte is the message's kind, so JSON text needs at least a second one.
  if (head.size() < 2) {
    return {};
  }
  json::basic_parser<HeadMembers> parser(json::parse_options{});
  error_code error; // the head is cut off: it always ends in the middle
  // Passing true says that more text may follow, so running out of input is a pause and not an
  // error. A value cut off at the end is not taken: from {"t":"req","id":7,"body":"ab the members
  // are "t" and "id".
  parser.write_some(true, reinterpret_cast<const char*>(head.data()) + 1, head.size() - 1, error);
  return std::move(parser.handler().members);
}

// One decimal place: 1572864 bytes give "1.5".
std::string mib(std::size_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / (1 << 20));
}

TabletAnswer too_large_answer(std::size_t bytes) {
  const std::size_t attachments = agent::attachments::max_message_attachment_bytes >> 20;
  const std::string message =
      language_is_english()
          ? fmt::format("This request is {} MiB, more than the computer takes in from a tablet at "
                        "once ({} MiB, requests still being answered included): nothing of it was "
                        "run. Attachments may be at most {} MiB together.",
                        mib(bytes), tablet_inflight_limit >> 20, attachments)
          : fmt::format("这个请求有 {} MiB，超过了电脑一次从平板接收的上限（{} MiB，"
                        "含还在处理的请求），没有执行。附件加起来最多 {} MiB。",
                        mib(bytes), tablet_inflight_limit >> 20, attachments);
  const json::object body{
      {"error", json::object{{"code", "too_large"},
                             {"message", message},
                             {"data", json::object{{"bytes", bytes},
                                                   {"limitMiB", tablet_inflight_limit >> 20},
                                                   {"attachmentsMiB", attachments}}}}}};
  return TabletAnswer{413, base::to_json_text(body), "application/json", {}};
}

} // namespace

void refuse_oversized(RemoteHost& host, Channel& channel, const OversizedMessage& message) {
  const json::object head = head_members(message.head);
  const json::value* type = head.if_contains("t");
  const json::value* id = head.if_contains("id");
  // A "t" that is not a string compares unequal and is dropped too. An "id" of null counts as
  // present, since the pointer is null only when the member was not taken.
  if (!type || *type != "req" || !id) {
    return;
  }
  ChannelRequest request;
  request.id = *id;
  // Only the JSON literal true counts; 1 or "true" leaves it false.
  request.rb64 = head.if_contains("rb64") && head.at("rb64") == json::value(true);
  send_answer(host, channel, request, too_large_answer(message.bytes));
}

} // namespace lanternix::core
