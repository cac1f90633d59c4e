// Reading a Messages API reply: the server-sent-event decoder and the assembler that rebuilds the
// assistant's content blocks from the events, forwarding text and thinking deltas as they come.
//
// `LineSplitter` cuts bytes into lines at line feeds (a carriage return before one is dropped),
// whatever the chunking, and decodes each line as UTF-8 with replacement characters, so a chunk
// that ends inside a character is completed by the next. `SseParser` turns lines into events.
// `ReplyAssembler` applies each event's data: message_start, content_block_start/delta,
// message_delta, message_stop and error; ping, comments and "[DONE]" change nothing. Everything is
// bounded: a line, and the text the blocks gather, may not grow past their limits.
#pragma once

#include "agent/errors.hpp"
#include "agent/event.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::agent::messages {

using EventSink = std::function<void(const AgentEvent&)>;

// The result of one model call.
struct MessagesOutcome {
  boost::json::array content;
  std::optional<std::string> stop_reason;
  Usage usage;
};

struct SseEvent {
  std::string name; // "message" when the event had no event field
  std::string data;
};

class LineSplitter {
public:
  explicit LineSplitter(std::size_t longest_line) : longest_line_(longest_line) {}
  // The complete lines of the bytes so far; false when a line grows past the limit.
  bool feed(std::string_view bytes, std::vector<std::string>& lines);
  // What is left after the body ended, as a last line (none when nothing is left).
  std::optional<std::string> rest();

private:
  std::size_t longest_line_;
  std::string buffer_;
};

class SseParser {
public:
  void feed_line(std::string_view line);
  void dispatch();
  // The events completed since the last call.
  std::vector<SseEvent> take();

private:
  std::optional<std::string> name_;
  std::optional<std::string> data_;
  std::vector<SseEvent> done_;
};

class ReplyAssembler {
public:
  ReplyAssembler(EventSink emit, std::size_t largest_reply)
      : emit_(std::move(emit)), largest_reply_(largest_reply) {}

  // One event's data; an error ends the call.
  std::optional<AgentError> handle(std::string_view data);
  bool stopped() const { return stopped_; }
  // The outcome once the stream is over.
  std::expected<MessagesOutcome, AgentError> finish() const;

private:
  struct Slot {
    boost::json::object block;
    std::string tool_input;
  };
  Slot& slot(std::uint64_t index);
  std::optional<AgentError> grow(std::size_t bytes);

  EventSink emit_;
  std::size_t largest_reply_;
  std::size_t gathered_ = 0;
  std::map<std::uint64_t, Slot> blocks_;
  std::optional<std::string> stop_reason_;
  bool stopped_ = false;
  Usage usage_;
};

// A whole JSON reply (an endpoint that does not stream): its text and thinking are emitted, its
// content becomes the outcome.
std::expected<MessagesOutcome, AgentError> json_reply_outcome(std::string_view body,
                                                              const EventSink& emit);

} // namespace lanternix::agent::messages
