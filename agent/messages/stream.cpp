/*
 * Runs one model call as a coroutine and turns content blocks into tool calls, tool results and
 * plain text. A call passes from messages_stream, which races it against the cancel token, to
 * model_call, which sends the request and chooses by content type between a whole JSON body and
 * read_event_stream. There each chunk goes through the line splitter, the event parser and the
 * reply assembler, in that order. Failures travel back as AgentError values in the returned
 * expected.
 */
#include "agent/messages/stream.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace lanternix::agent::messages {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Counted in UTF-8 characters, not bytes.
constexpr std::size_t tool_result_chars = 100'000;

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7E).
// Empty text passes.
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Borrows its arguments, so they must outlive the coroutine; model_call holds them in its own
// frame while it awaits this.
asio::awaitable<std::expected<MessagesOutcome, AgentError>>
read_event_stream(MessagesResponse& response, const EventSink& emit, const RequestSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  LineSplitter lines(settings.largest_whole_reply);
  SseParser parser;
  ReplyAssembler reply(emit, settings.largest_whole_reply);
  bool ended = false;
  while (true) {
    // A new timer for each pass makes the limit measure the gap before the next chunk, not the
    // length of the whole reply.
    asio::steady_timer silence(executor, settings.stream_silence);
    // The first side to finish cancels the other. A failed read is a value too, so it wins at
    // index 0 and is checked below; index 1 is the timer.
    auto next = co_await (response.next_chunk() || silence.async_wait(asio::use_awaitable));
    if (next.index() == 1) {
      co_return std::unexpected(AgentError(TimedOut{}));
    }
    auto& chunk = std::get<0>(next);
    if (!chunk) {
      co_return std::unexpected(chunk.error());
    }
    std::vector<std::string> complete;
    // A successful read with no chunk inside marks the end of the body.
    if (*chunk) {
      if (!lines.feed(**chunk, complete)) {
        co_return std::unexpected(AgentError(InvalidResponse{fmt::format(
            "an event line is longer than {} bytes", settings.largest_whole_reply)}));
      }
      for (const auto& line : complete) {
        parser.feed_line(line);
      }
    } else {
      // A body may end without a line feed or the empty line that closes an event. Flushing the
      // splitter, then the parser, still delivers that last event.
      ended = true;
      if (auto last = lines.rest()) {
        parser.feed_line(*last);
      }
      parser.dispatch();
    }
    for (const auto& event : parser.take()) {
      if (auto failed = reply.handle(event.data)) {
        co_return std::unexpected(std::move(*failed));
      }
    }
    // message_stop ends the call even if the server keeps the connection open. When the body
    // simply ended, finish() decides whether the message was complete.
    if (reply.stopped() || ended) {
      co_return reply.finish();
    }
  }
}

asio::awaitable<std::expected<MessagesOutcome, AgentError>>
model_call(ModelEndpoint endpoint, json::value body, EventSink emit, RequestSettings settings) {
  // A streamed reply may take as long as it needs while chunks keep coming, so the request gets no
  // overall time limit.
  const std::optional<std::chrono::milliseconds> no_timeout;
  auto request = messages_request(no_timeout, std::move(endpoint), std::move(body), true, settings);
  auto response = co_await std::move(request);
  if (!response) {
    co_return std::unexpected(response.error());
  }
  const auto type = response->header("content-type");
  // Searched as a substring because parameters may follow, as in "application/json;
  // charset=utf-8". A missing header or another type is read as an event stream.
  if (type && visible_ascii(*type) && type->find("application/json") != std::string::npos) {
    auto whole = co_await response->read_all(settings.largest_whole_reply);
    if (!whole) {
      const AgentError& failure = whole.error();
      co_return std::unexpected(AgentError(InvalidResponse{agent_error_text(failure)}));
    }
    co_return json_reply_outcome(*whole, emit);
  }
  co_return co_await read_event_stream(*response, emit, settings);
}

} // namespace

asio::awaitable<std::expected<MessagesOutcome, AgentError>>
messages_stream(CancelToken cancel, ModelEndpoint endpoint, json::value body, EventSink emit,
                const RequestSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) {
    co_return std::unexpected(AgentError(Cancelled{}));
  }
  auto call = model_call(std::move(endpoint), std::move(body), std::move(emit), settings);
  // If the token wins at index 1, the operator cancels the call, which stops its pending request
  // or read.
  auto raced = co_await (std::move(call) || cancel.cancelled());
  if (raced.index() == 1) {
    co_return std::unexpected(AgentError(Cancelled{}));
  }
  co_return std::move(std::get<0>(raced));
}

// A tool_use block without a string id or name is still returned, with that field empty; entries
// of other kinds are skipped.
std::vector<ToolUse> tool_uses(const json::array& content) {
  std::vector<ToolUse> uses;
  for (const auto& item : content) {
    const auto* block = item.if_object();
    if (!block) {
      continue;
    }
    const auto* type = block->if_contains("type");
    if (!type || !type->is_string() || type->as_string() != "tool_use") {
      continue;
    }
    ToolUse use;
    if (const auto* id = block->if_contains("id"); id && id->is_string()) {
      use.id = std::string(id->as_string());
    }
    if (const auto* name = block->if_contains("name"); name && name->is_string()) {
      use.name = std::string(name->as_string());
    }
    const auto* input = block->if_contains("input");
    // Only an absent input becomes {}; an explicit null stays null.
    use.input = input ? *input : json::value(json::object{});
    uses.push_back(std::move(use));
  }
  return uses;
}

json::object tool_result_block(std::string_view id, const json::value& output, bool failed) {
  std::string text = output.is_string() ? std::string(output.as_string()) : base::to_json_text(output);
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others count. With 100,001
    // three-byte characters, cut becomes 300,000, where the first surplus character starts.
    // Counting goes on after that because the notice reports the total.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == tool_result_chars) {
        cut = i;
      }
      ++chars;
    }
  }
  if (chars > tool_result_chars) {
    text.resize(cut);
    text += fmt::format("\n…(truncated: {} characters in total)", chars);
  }
  json::object block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
  if (failed) {
    block["is_error"] = true;
  }
  return block;
}

// A reply of an unexpected shape gives an empty string, not an error.
std::string messages_content(const json::value& reply) {
  std::string text;
  const auto* object = reply.if_object();
  const auto* content = object ? object->if_contains("content") : nullptr;
  if (!content || !content->is_array()) {
    return text;
  }
  for (const auto& item : content->as_array()) {
    const auto* block = item.if_object();
    if (!block) {
      continue;
    }
    const auto* type = block->if_contains("type");
    const auto* piece = block->if_contains("text");
    if (type && type->is_string() && type->as_string() == "text" && piece && piece->is_string()) {
      text += piece->as_string();
    }
  }
  return text;
}

asio::awaitable<std::expected<std::string, AgentError>>
messages_request_body(std::optional<std::chrono::milliseconds> timeout, ModelEndpoint endpoint,
                      std::string system, std::string user, std::uint32_t max_tokens,
                      const RequestSettings& settings) {
  // Copied before endpoint is moved into the request.
  const std::string model(base::trim(endpoint.model));
  json::object body{{"model", model},
                    {"max_tokens", max_tokens},
                    {"system", system},
                    {"messages", json::array{json::object{{"role", "user"}, {"content", user}}}}};
  json::value sent(std::move(body));
  auto request = messages_request(timeout, std::move(endpoint), std::move(sent), false, settings);
  auto response = co_await std::move(request);
  if (!response) {
    co_return std::unexpected(response.error());
  }
  auto whole = co_await response->read_all(settings.largest_whole_reply);
  if (!whole) {
    // A time-out keeps its own kind so callers can tell it apart; other read failures become
    // InvalidResponse.
    if (std::holds_alternative<TimedOut>(whole.error())) {
      co_return std::unexpected(whole.error());
    }
    co_return std::unexpected(AgentError(InvalidResponse{agent_error_text(whole.error())}));
  }
  boost::system::error_code error;
  // With an error code passed in, malformed JSON is reported through it instead of by an
  // exception.
  const json::value reply = json::parse(*whole, error);
  if (error) {
    co_return std::unexpected(AgentError(InvalidResponse{error.message()}));
  }
  co_return messages_content(reply);
}

} // namespace lanternix::agent::messages
