/*
 * Turns the body of a Messages API reply into content blocks, a stop reason and token usage,
 * emitting text and thinking on the way. For a stream, `LineSplitter` cuts the received bytes into
 * lines, `SseParser` gathers lines into events, and `ReplyAssembler` applies each event's data to
 * the block it names. `finish` is called after the last event and is where tool input is parsed
 * and an incomplete stream is refused. A reply that came as one JSON document goes through
 * `json_reply_outcome` instead, which gives the same kind of outcome.
 */
#include "agent/messages/sse.hpp"

#include "agent/messages/request.hpp"
#include "agent/stream.hpp"
#include "agent/summary.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace lanternix::agent::messages {

namespace json = boost::json;

namespace {

json::parse_options parse_limits() {
  json::parse_options options;
  // Nesting deeper than this is a parse error, which bounds the recursion of code that walks the
  // values later.
  options.max_depth = 64;
  return options;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tested. Negative numbers, fractions and strings give none.
std::optional<std::uint64_t> non_negative(const json::value* v) {
  if (v && v->is_uint64()) {
    return v->as_uint64();
  }
  if (v && v->is_int64() && v->as_int64() >= 0) {
    return static_cast<std::uint64_t>(v->as_int64());
  }
  return std::nullopt;
}

// Null both for an absent key and for a value of another kind. The pointer leads into `o` and
// holds only until `o` changes.
const json::string* string_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

// A field that is absent or not a string counts as empty and is replaced by a string.
void append_text_field(json::object& block, std::string_view field, std::string_view text) {
  std::string current;
  if (const auto* s = string_at(block, field)) {
    current = std::string(*s);
  }
  current.append(text);
  block[field] = current;
}

json::object empty_text_block() {
  return json::object{{"type", "text"}, {"text", ""}};
}

} // namespace

// Bytes after the last line feed stay buffered for the next call: "da" and then "ta: x\r\nda" give
// the line "data: x" and keep "da".
bool LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  buffer_.append(bytes);
  std::size_t start = 0;
  while (true) {
    const auto end = buffer_.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    std::string_view line(buffer_.data() + start, end - start);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Decoded only once the line is whole, so a character split between two chunks is not mistaken
    // for malformed UTF-8. A line feed byte never occurs inside a multi-byte character.
    lines.push_back(utf8_lossy(line));
    start = end + 1;
  }
  buffer_.erase(0, start);
  // False when the unfinished line has outgrown the limit; lines completed in this call have been
  // handed out all the same.
  return buffer_.size() <= longest_line_;
}

// For a stream whose last line has no line feed. The buffer is emptied, so a second call gives
// none.
std::optional<std::string> LineSplitter::rest() {
  if (buffer_.empty()) {
    return std::nullopt;
  }
  std::string line = utf8_lossy(buffer_);
  buffer_.clear();
  return line;
}

void SseParser::feed_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  // A line starting with a colon is a comment, which servers send to keep the connection open.
  if (line.starts_with(':')) {
    return;
  }
  const auto colon = line.find(':');
  // Without a colon the whole line is the field name and the value is empty.
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  // Only one space belongs to the separator; further ones are part of the value.
  if (value.starts_with(' ')) {
    value.remove_prefix(1);
  }
  if (field == "data") {
    // Several data lines form one value: "data: a" and "data: b" give "a\nb". The optional tells
    // an empty data line from none at all.
    if (data_) {
      *data_ += '\n';
      data_->append(value);
    } else {
      data_ = std::string(value);
    }
  } else if (field == "event") {
    name_ = std::string(value);
  }
}

void SseParser::dispatch() {
  // An event without a data line is dropped, but its name is still cleared so that it cannot stick
  // to the next event.
  if (data_) {
    done_.push_back({name_.value_or("message"), std::move(*data_)});
  }
  name_.reset();
  data_.reset();
}

std::vector<SseEvent> SseParser::take() {
  return std::exchange(done_, {});
}

// A delta whose block was never started gets an empty text block to write to.
ReplyAssembler::Slot& ReplyAssembler::slot(std::uint64_t index) {
  auto found = blocks_.find(index);
  if (found == blocks_.end()) {
    found = blocks_.emplace(index, Slot{empty_text_block(), {}}).first;
  }
  return found->second;
}

// Counts towards one total for the whole reply, over all blocks. Callers ask before they store or
// emit the piece, so nothing beyond the limit gets through.
std::optional<AgentError> ReplyAssembler::grow(std::size_t bytes) {
  gathered_ += bytes;
  if (gathered_ > largest_reply_) {
    return AgentError(
        InvalidResponse{fmt::format("the reply is larger than {} bytes", largest_reply_)});
  }
  return std::nullopt;
}

// Applies one event's data. No error means it was applied or ignored: blank data, "[DONE]", JSON
// without a string "type" and unknown event types are all passed over.
std::optional<AgentError> ReplyAssembler::handle(std::string_view data) {
  const std::string_view trimmed = base::trim(data);
  if (trimmed.empty() || trimmed == "[DONE]") {
    return std::nullopt;
  }
  boost::system::error_code error;
  const json::value value = json::parse(data, error, {}, parse_limits());
  if (error) {
    return AgentError(InvalidResponse{
        fmt::format("bad event data ({}): {}", truncate_chars(data, 200), error.message())});
  }
  const auto* event = value.if_object();
  const auto* type = event ? string_at(*event, "type") : nullptr;
  if (!type) {
    return std::nullopt;
  }
  // An event without a usable index counts for block 0.
  const std::uint64_t index = non_negative(event->if_contains("index")).value_or(0);
  if (*type == "message_start") {
    boost::system::error_code missing;
    if (const auto* usage = value.find_pointer("/message/usage", missing)) {
      const Usage read = read_usage(*usage);
      usage_.input_tokens = read.input_tokens;
      usage_.output_tokens = read.output_tokens;
      usage_.cache_read_input_tokens = read.cache_read_input_tokens;
      usage_.cache_creation_input_tokens = read.cache_creation_input_tokens;
    }
  } else if (*type == "content_block_start") {
    json::object block = empty_text_block();
    if (const auto* given = event->if_contains("content_block")) {
      // Anything but an object is taken as an empty text block.
      if (const auto* object = given->if_object()) {
        block = *object;
      }
    }
    if (auto too_big = grow(base::to_json_text(block).size())) {
      return too_big;
    }
    const auto* block_type = string_at(block, "type");
    const auto* text = string_at(block, "text");
    // Text already present in the starting block is emitted here, since the deltas carry only what
    // follows it.
    if (block_type && *block_type == "text" && text && !text->empty()) {
      emit_(TextEvent{std::string(*text)});
    }
    // Starting an index again replaces its block and drops the tool input gathered so far.
    blocks_[index] = Slot{std::move(block), {}};
  } else if (*type == "content_block_delta") {
    // Taken before the delta is checked, so an unusable delta may leave an empty text block
    // behind; `finish` leaves that out.
    Slot& target = slot(index);
    const auto* delta_value = event->if_contains("delta");
    const auto* delta = delta_value ? delta_value->if_object() : nullptr;
    const auto* delta_type = delta ? string_at(*delta, "type") : nullptr;
    if (!delta_type) {
      return std::nullopt;
    }
    const auto piece = [&](std::string_view key) {
      const auto* s = string_at(*delta, key);
      return s ? std::string(*s) : std::string();
    };
    if (*delta_type == "text_delta") {
      const std::string text = piece("text");
      if (auto too_big = grow(text.size())) {
        return too_big;
      }
      append_text_field(target.block, "text", text);
      if (!text.empty()) {
        emit_(TextEvent{text});
      }
    } else if (*delta_type == "thinking_delta") {
      const std::string thinking = piece("thinking");
      if (auto too_big = grow(thinking.size())) {
        return too_big;
      }
      append_text_field(target.block, "thinking", thinking);
      if (!thinking.empty()) {
        emit_(ThinkingEvent{thinking});
      }
    } else if (*delta_type == "signature_delta") {
      // Kept but not emitted: the API expects the signature along with the thinking block when the
      // history is sent back.
      const std::string signature = piece("signature");
      if (auto too_big = grow(signature.size())) {
        return too_big;
      }
      append_text_field(target.block, "signature", signature);
    } else if (*delta_type == "citations_delta") {
      if (const auto* citation = delta->if_contains("citation")) {
        if (auto too_big = grow(base::to_json_text(*citation).size())) {
          return too_big;
        }
        auto* citations = target.block.if_contains("citations");
        // A "citations" value that is null or otherwise not an array is replaced by a new one.
        if (citations && citations->is_array()) {
          citations->as_array().push_back(*citation);
        } else {
          target.block["citations"] = json::array{*citation};
        }
      }
    } else if (*delta_type == "input_json_delta") {
      const std::string partial = piece("partial_json");
      if (auto too_big = grow(partial.size())) {
        return too_big;
      }
      // The fragments are not valid JSON one by one, for example {"ci and ty": 1}, so they are
      // joined as text and parsed in `finish`.
      target.tool_input += partial;
    }
  } else if (*type == "message_delta") {
    boost::system::error_code missing;
    if (const auto* reason = value.find_pointer("/delta/stop_reason", missing);
        reason && reason->is_string()) {
      stop_reason_ = std::string(reason->as_string());
    }
    if (const auto* usage = event->if_contains("usage")) {
      const Usage read = read_usage(*usage);
      // Counts in this event are running totals, so the larger value is kept and nothing is added:
      // 1 output token at the start and 25 here give 25, not 26.
      usage_.input_tokens = std::max(usage_.input_tokens, read.input_tokens);
      usage_.output_tokens = std::max(usage_.output_tokens, read.output_tokens);
      usage_.cache_read_input_tokens =
          std::max(usage_.cache_read_input_tokens, read.cache_read_input_tokens);
      usage_.cache_creation_input_tokens =
          std::max(usage_.cache_creation_input_tokens, read.cache_creation_input_tokens);
    }
  } else if (*type == "message_stop") {
    stopped_ = true;
  } else if (*type == "error") {
    std::string error_type = "error", message = "stream error";
    if (const auto* inner = event->if_contains("error"); inner && inner->is_object()) {
      if (const auto* t = string_at(inner->as_object(), "type")) {
        error_type = std::string(*t);
      }
      if (const auto* m = string_at(inner->as_object(), "message")) {
        message = std::string(*m);
      }
    }
    // Reads for example "overloaded_error: Overloaded", or "error: stream error" when the event
    // gives neither part.
    return AgentError(ApiMessage{error_type + ": " + message});
  }
  return std::nullopt;
}

std::expected<MessagesOutcome, AgentError> ReplyAssembler::finish() const {
  // Either sign of completion is enough, so a connection lost between the stop reason and the
  // closing event does not discard the reply.
  if (!stopped_ && !stop_reason_) {
    return std::unexpected(
        AgentError(InvalidResponse{"stream ended before the message was complete"}));
  }
  MessagesOutcome outcome;
  outcome.stop_reason = stop_reason_;
  outcome.usage = usage_;
  for (const auto& [index, slot] : blocks_) {
    json::object block = slot.block;
    const auto* type = string_at(block, "type");
    if (type && *type == "text") {
      const auto* text = string_at(block, "text");
      // Empty text blocks are left out because the API refuses them when the history is sent back.
      if (!text || text->empty()) {
        continue;
      }
    } else if (type && (*type == "tool_use" || *type == "server_tool_use")) {
      const std::string input(base::trim(slot.tool_input));
      if (!input.empty()) {
        boost::system::error_code error;
        json::value parsed = json::parse(input, error, {}, parse_limits());
        if (error) {
          // Unparsable input is kept as text inside an object, so the block still has an object as
          // its input and the tool call is not lost.
          block["input"] = json::object{{"__invalid_json", input}};
        } else {
          block["input"] = std::move(parsed);
        }
      } else if (const auto* given = block.if_contains("input"); !given || !given->is_object()) {
        block["input"] = json::object{};
      }
    }
    outcome.content.push_back(std::move(block));
  }
  return outcome;
}

std::expected<MessagesOutcome, AgentError> json_reply_outcome(std::string_view body,
                                                              const EventSink& emit) {
  boost::system::error_code error;
  const json::value value = json::parse(body, error, {}, parse_limits());
  if (error) {
    return std::unexpected(AgentError(InvalidResponse{error.message()}));
  }
  const auto* reply = value.if_object();
  if (reply) {
    // An error document can arrive with a success status, so it is recognised by its type and
    // reported with its own message.
    if (const auto* type = string_at(*reply, "type"); type && *type == "error") {
      return std::unexpected(AgentError(ApiMessage{error_reply_message(base::to_json_text(value))}));
    }
  }
  const auto* content = reply ? reply->if_contains("content") : nullptr;
  if (!content || !content->is_array()) {
    return std::unexpected(AgentError(InvalidResponse{fmt::format(
        "not a Messages API response: {}", truncate_chars(base::to_json_text(value), 200))}));
  }
  MessagesOutcome outcome;
  for (const auto& item : content->as_array()) {
    const auto* block = item.if_object();
    const auto* type = block ? string_at(*block, "type") : nullptr;
    // A thinking block with empty text is not emitted but still goes into the content; it may
    // carry a signature.
    if (type && *type == "thinking") {
      if (const auto* thinking = string_at(*block, "thinking"); thinking && !thinking->empty()) {
        emit(ThinkingEvent{std::string(*thinking)});
      }
    } else if (type && *type == "text") {
      const auto* text = string_at(*block, "text");
      // Skipped as in `finish`, so both kinds of reply leave the same history.
      if (!text || text->empty()) {
        continue;
      }
      emit(TextEvent{std::string(*text)});
    }
    outcome.content.push_back(item);
  }
  // `reply` cannot be null here, because the content array was found in it.
  if (const auto* reason = string_at(*reply, "stop_reason")) {
    outcome.stop_reason = std::string(*reason);
  }
  if (const auto* usage = reply->if_contains("usage")) {
    outcome.usage = read_usage(*usage);
  }
  return outcome;
}

} // namespace lanternix::agent::messages
