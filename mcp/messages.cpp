/*
 * Answers JSON-RPC messages for the MCP server. run_messages passes a lone message straight to
 * handle_message and spreads a batch over several lanes; handle_message checks the envelope, runs
 * the method and wraps its MethodAnswer as a reply. A tool call can also send its answer early
 * through a ReplyFeed, in which case FedAnswer writes the envelope piece by piece and no reply
 * text is returned. The session registry is shared state: initialize adds to it under
 * sessions_mutex, and its oldest entries give way once it is over capacity.
 */
#include "mcp/messages.hpp"

#include "base/json_text.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

namespace lanternix::mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The versions a client may ask for and get back unchanged; a request for anything else is
// answered with latest_protocol_version.
constexpr std::array<std::string_view, 3> supported_versions = {"2025-06-18", "2025-03-26",
                                                                "2024-11-05"};

// Sixteen random bytes become 32 hex digits without dashes. The masks keep the low bits random and
// fix the high ones: 0xab at index 6 becomes 0x4b, and 0xff at index 8 becomes 0xbf.
std::string random_session_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // the standard's variant
  std::string text;
  text.reserve(32);
  for (unsigned char byte : bytes) {
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

// What a method hands back to handle_message, which looks at fed, then reply, then result; when
// none of them is set, code and message make an error reply.
struct MethodAnswer {
  std::optional<std::string> result; // as JSON text
  std::optional<std::string> reply;  // the whole reply, its result written in it in place
  bool fed = false;                  // the reply went out through the feed instead
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> session_id;
};

MethodAnswer method_error(std::int64_t code, std::string message) {
  MethodAnswer answer;
  answer.code = code;
  answer.message = std::move(message);
  return answer;
}

// A missing, non-string or unknown protocolVersion is no error: asking for "2024-11-05" returns
// that version, asking for "1999-01-01" returns the latest one. Each call opens a new session
// owned by the caller's key.
MethodAnswer method_initialize(const json::value& params, McpHttpState& state,
                               const McpCaller& caller) {
  std::string_view version = latest_protocol_version;
  if (const auto* object = params.if_object()) {
    if (const auto* asked = object->if_contains("protocolVersion"); asked && asked->is_string()) {
      for (auto known : supported_versions) {
        if (asked->get_string() == known) {
          version = known;
        }
      }
    }
  }
  std::string id;
  {
    // The registry's methods take no lock themselves, so the caller must hold this mutex; the
    // braces release it before the JSON is built.
    std::lock_guard lock(state.sessions_mutex);
    id = state.sessions.new_session(caller.key);
  }
  json::object info;
  info["name"] = "lanx";
  info["title"] = "Lanternix";
  info["version"] = state.version;
  json::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
  result["serverInfo"] = std::move(info);
  result["instructions"] = server_instructions;
  MethodAnswer answer;
  answer.result = base::to_json_text(result);
  answer.session_id = std::move(id);
  return answer;
}

json::object tools_list_result(const std::vector<ToolDef>& tools) {
  json::array list;
  for (const auto& tool : tools) {
    json::object item;
    item["name"] = tool.name;
    item["description"] = tool.description;
    item["inputSchema"] = tool.input_schema;
    list.push_back(std::move(item));
  }
  return json::object{{"tools", std::move(list)}};
}

// A tool's answer text sent on through the feed while the tool still works: each piece goes out
// at once, escaped, inside the text item, and is kept for the structured content, which repeats
// the text once it is whole. A refused feed gets nothing; the pieces then start the text of a
// reply written whole.
class FedAnswer final : public AnswerPieces {
public:
  FedAnswer(ReplyFeed* feed, std::string envelope_head)
      : feed_(feed), head_(std::move(envelope_head)) {}

  // The first piece that goes out carries the reply's head and the opening of the text item, and
  // later ones only escaped characters, so the pieces join into one JSON string. Once the feed
  // refuses a piece, later ones are only kept.
  void put(std::string text) override {
    if (feed_ != nullptr && !refused_) {
      // The extra quarter is a guess at room for escapes: a piece of 1000 characters reserves 1250
      // plus the head and 64.
      base::JsonTextWriter out(text.size() + text.size() / 4 + head_.size() + 64);
      if (!sent_) {
        out.literal(head_);
        out.literal(tool_result_text_head);
      }
      out.string_chars(text);
      refused_ = !feed_->add(std::move(out).finish());
      sent_ = !refused_;
    }
    // Kept even when it was sent, because finish needs the unescaped text again. The move has to
    // come after the escaping above, which reads the same string.
    held_.push_back(std::move(text));
  }

  // Completes the answer once the tool is done. With the piece {"rows":[1, already sent and the
  // rest 2]} returned, it sends the escaped rest, closes the text item, then sends both parts
  // again unescaped as the structured content.
  MethodAnswer finish(ToolOutcome outcome) {
    MethodAnswer answer;
    const auto* rest = outcome ? std::get_if<ObjectText>(&*outcome) : nullptr;
    if (!sent_) {
      // Nothing is on the wire yet, so the kept pieces and the rest are joined into one object.
      // With an error or a plain JSON value the outcome is the whole answer and the kept pieces
      // are dropped.
      if (rest != nullptr && !held_.empty()) {
        std::string whole;
        for (const std::string& piece : held_) {
          whole += piece;
        }
        whole += rest->text;
        answer.reply = tool_call_result_text(ObjectText{std::move(whole)}, false, head_);
      } else {
        answer.reply = outcome ? tool_call_result_text(*outcome, false, head_)
                               : tool_call_result_text(tool_error_json(outcome.error()), true, head_);
      }
      return answer;
    }
    // The text item holds what went out; a failure after it is the structured content's. The
    // structured content repeats the pieces as they were kept, each going out as it stands.
    answer.fed = true;
    base::JsonTextWriter out(rest != nullptr ? rest->text.size() + rest->text.size() / 4 + 64 : 256);
    // The object's text was begun but cannot be completed, either because the tool failed or
    // because it returned a JSON value, which cannot continue a text already started. The text
    // item is closed where it stands, and isError with the error object tells the client.
    if (rest == nullptr) {
      const ToolError error = outcome ? ToolError{"internal", "the answer was cut short"}
                                      : outcome.error();
      out.literal(tool_result_text_middle(true));
      out.value(tool_error_json(error));
      // One brace closes the result, the other the JSON-RPC envelope opened by the head.
      out.literal("}}");
      feed_->add(std::move(out).finish());
      return answer;
    }
    out.string_chars(rest->text);
    out.literal(tool_result_text_middle(false));
    feed_->add(std::move(out).finish());
    // These go out unescaped, since here the text is JSON itself rather than the content of a
    // string. Each piece is moved, so held_ is spent afterwards.
    for (std::string& piece : held_) {
      feed_->add(std::move(piece));
    }
    feed_->add(rest->text + "}}");
    return answer;
  }

private:
  ReplyFeed* feed_;
  std::string head_;
  std::vector<std::string> held_; // the answer's text so far, in the pieces put
  bool sent_ = false;
  bool refused_ = false;
};

// A missing or unknown tool name becomes a JSON-RPC error, while a failure inside the tool becomes
// a normal result with isError set. The parameters are references, so whoever awaits this must
// keep them alive until it ends, as handle_message does with its own locals.
asio::awaitable<MethodAnswer> method_tools_call(const json::value& id, const json::value& params,
                                                McpHttpState& state, const McpCaller& caller,
                                                ReplyFeed* feed) {
  const auto* object = params.if_object();
  const json::value* name = object ? object->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    co_return method_error(-32602, "Invalid params: missing tool name");
  }
  std::string tool(name->get_string());
  // Asked per caller, so a tool that exists but is not offered to this caller gets the same
  // "Unknown tool" answer.
  if (!state.host->offers_tool(caller, tool)) {
    co_return method_error(-32602, fmt::format("Unknown tool: {}", tool));
  }
  json::value arguments = json::object{};
  // Absent and null arguments both reach the tool as an empty object; any other value is passed on
  // as given, with no check of its type here.
  if (const auto* given = object->if_contains("arguments"); given && !given->is_null()) {
    arguments = *given;
  }
  // A large answer is not copied once more into its envelope.
  FedAnswer fed(feed, rpc_result_head(id));
  // The tool gets a pointer to a local of this coroutine, so it must not put pieces after its own
  // task has completed.
  auto outcome =
      co_await state.host->invoke_tool(caller, std::move(tool), std::move(arguments), &fed);
  co_return fed.finish(std::move(outcome));
}

} // namespace

// The id goes into both the map and the order list; trim relies on the two matching to find what
// to drop.
std::string SessionRegistry::new_session(std::string_view owner) {
  std::string id = random_session_id();
  held_.insert_or_assign(id, Held{true, std::string(owner)});
  order_.push_back(id);
  trim();
  return id;
}

// An id the registry does not hold, whether made up or already pushed out, counts as not ended;
// session_foreign likewise answers false for it.
bool SessionRegistry::session_ended(std::string_view id) const {
  auto found = held_.find(id);
  return found != held_.end() && !found->second.alive;
}

bool SessionRegistry::session_foreign(std::string_view id, std::string_view owner) const {
  auto found = held_.find(id);
  return found != held_.end() && found->second.owner != owner;
}

// An ended session stays in the registry as a marker, so that session_ended can tell it from an
// unknown id. An id not held yet is added as already ended.
void SessionRegistry::mark_session_ended(std::string_view id, std::string_view owner) {
  auto found = held_.find(id);
  if (found != held_.end()) {
    found->second.alive = false;
    return;
  }
  held_.emplace(std::string(id), Held{false, std::string(owner)});
  order_.emplace_back(id);
  // Trimmed here too, so DELETEs naming made-up ids cannot grow the registry without bound.
  trim();
}

// Drops entries in the order they were added, live or ended; using a session does not move it back
// in the line. With a capacity of 2, adding a third id removes the first.
void SessionRegistry::trim() {
  while (order_.size() > capacity_) {
    held_.erase(order_.front());
    order_.pop_front();
  }
}

// Leaves the envelope open right after "result":, so whoever uses it must append the result's JSON
// and one closing brace.
std::string rpc_result_head(const json::value& id) {
  base::JsonTextWriter out(48);
  out.literal(R"({"jsonrpc":"2.0","id":)");
  out.value(id);
  out.literal(R"(,"result":)");
  return std::move(out).finish();
}

// The result must already be JSON text, as it is pasted in unescaped: id 7 and {} give
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string rpc_result_text(const json::value& id, std::string_view result_text) {
  std::string text = rpc_result_head(id);
  text.reserve(text.size() + result_text.size() + 1);
  text += result_text;
  text += '}';
  return text;
}

json::object rpc_error_envelope(json::value id, std::int64_t code, std::string_view message) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  json::object envelope;
  envelope["jsonrpc"] = "2.0";
  envelope["id"] = std::move(id);
  envelope["error"] = std::move(error);
  return envelope;
}

// The message, state and caller are taken by value so that they live in the coroutine's frame
// across suspensions. An outcome without reply and without fed means that the client is owed
// nothing.
asio::awaitable<MessageOutcome> handle_message(json::value message,
                                               std::shared_ptr<McpHttpState> state,
                                               McpCaller caller, ReplyFeed* feed) {
  MessageOutcome outcome;
  auto* object = message.if_object();
  if (object == nullptr) {
    outcome.reply = base::to_json_text(rpc_error_envelope(nullptr, -32600, "Invalid Request"));
    co_return outcome;
  }
  const json::value* method = object->if_contains("method");
  if (method == nullptr || !method->is_string()) {
    // A message with a result or an error is a response from the client, and answering it would be
    // wrong in JSON-RPC.
    if (object->contains("result") || object->contains("error")) {
      co_return outcome;
    }
    const json::value* id = object->if_contains("id");
    outcome.reply =
        base::to_json_text(rpc_error_envelope(id ? *id : json::value(), -32600, "Invalid Request"));
    co_return outcome;
  }
  const json::value* id_member = object->if_contains("id");
  // Only a missing id makes a notification; "id": null is present and gets a reply. This comes
  // before the version test, so a notification with a wrong jsonrpc member stays silent too.
  if (id_member == nullptr) {
    co_return outcome; // a notification: nothing runs, nothing answers
  }
  json::value id = *id_member;
  const json::value* version = object->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    outcome.reply = base::to_json_text(
        rpc_error_envelope(std::move(id), -32600, "Invalid Request: jsonrpc must be \"2.0\""));
    co_return outcome;
  }
  json::value params;
  if (const auto* given = object->if_contains("params")) {
    params = *given;
  }
  const std::string name(method->get_string());
  MethodAnswer answer;
  if (name == "ping") {
    answer.result = "{}";
  } else if (name == "initialize") {
    answer = method_initialize(params, *state, caller);
  } else if (name == "tools/list") {
    answer.result = base::to_json_text(tools_list_result(state->host->list_tools(caller)));
  } else if (name == "tools/call") {
    answer = co_await method_tools_call(id, params, *state, caller, feed);
  } else {
    answer = method_error(-32601, fmt::format("Method not found: {}", name));
  }
  if (answer.fed) {
    outcome.fed = true;
  } else if (answer.reply) {
    outcome.reply = std::move(answer.reply);
  } else if (answer.result) {
    outcome.reply = rpc_result_text(id, *answer.result);
  } else {
    // The id can be moved here because the other branches, which also need it, were not taken.
    outcome.reply =
        base::to_json_text(rpc_error_envelope(std::move(id), answer.code, answer.message));
  }
  outcome.session_id = std::move(answer.session_id);
  co_return outcome;
}

namespace {

// The messages a batch's lanes share: each lane takes the next one until none is left.
struct BatchWork {
  std::vector<json::value> messages;
  std::vector<MessageOutcome> outcomes;
  std::size_t next = 0; // touched on the calling task's executor only
};

// Works through the shared list until it is used up, so a slow tool call holds up one lane while
// the others go on.
asio::awaitable<void> run_lane(std::shared_ptr<BatchWork> work, std::shared_ptr<McpHttpState> state,
                               McpCaller caller) {
  while (work->next < work->messages.size()) {
    // No suspension lies between the loop's test and this increment, so lanes taking turns on one
    // executor cannot pick the same message.
    const std::size_t at = work->next++;
    // Stored by the message's index, which keeps replies in request order whichever lane finishes
    // first. A batch message gets no feed, so pieces of replies running side by side cannot mix.
    work->outcomes[at] =
        co_await handle_message(std::move(work->messages[at]), state, caller, nullptr);
  }
}

} // namespace

// Needs at least one message. Replies come back in the order of the messages, without entries for
// notifications and client responses.
asio::awaitable<PostOutcome> run_messages(std::vector<json::value> messages,
                                          std::shared_ptr<McpHttpState> state, McpCaller caller,
                                          std::size_t lanes, ReplyFeed* feed) {
  std::vector<MessageOutcome> outcomes;
  if (messages.size() == 1) {
    outcomes.push_back(co_await handle_message(std::move(messages.front()), state, caller, feed));
  } else {
    auto work = std::make_shared<BatchWork>();
    work->outcomes.resize(messages.size());
    work->messages = std::move(messages);
    // No more lanes than messages, and at least one: 4 lanes for 2 messages gives 2, and 0 lanes
    // gives 1. An empty batch would break std::clamp's rule that the upper bound is not below the
    // lower.
    const std::size_t count = std::clamp<std::size_t>(lanes, 1, work->messages.size());
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, run_lane(work, state, caller), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(count);
    for (std::size_t lane = 0; lane < count; ++lane) {
      // A deferred operation does not start here; the parallel group below launches them all. Each
      // lane holds its own shared pointer to the work.
      ops.push_back(asio::co_spawn(executor, run_lane(work, state, caller), asio::deferred));
    }
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Every lane has finished by now, so nothing still runs when an exception leaves this
    // function. The first one found is rethrown, and the batch's other replies are lost with it.
    for (const auto& error : errors) {
      if (error) {
        std::rethrow_exception(error);
      }
    }
    outcomes = std::move(work->outcomes);
  }
  PostOutcome task;
  for (auto& outcome : outcomes) {
    task.fed = task.fed || outcome.fed;
    if (outcome.reply) {
      task.replies.push_back(std::move(*outcome.reply));
    }
    if (outcome.session_id) {
      // If a batch holds several initialize calls, the id of the last one is reported.
      task.session_id = std::move(outcome.session_id);
    }
  }
  co_return task;
}

// Writes each reply as one server-sent event, ended by the blank line. A reply must hold no raw
// line break, as that would end its data line early; compact JSON escapes those inside strings. No
// replies give an empty chunk.
std::string event_stream_chunk(const std::vector<std::string>& replies) {
  std::string chunk;
  for (const auto& reply : replies) {
    chunk += "event: message\ndata: ";
    chunk += reply;
    chunk += "\n\n";
  }
  return chunk;
}

} // namespace lanternix::mcp
