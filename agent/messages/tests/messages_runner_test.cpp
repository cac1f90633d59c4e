/*
 * Exercises the Messages client and the direct turn against a local HTTP peer that plays back
 * prepared replies and records what it receives. A test queues replies in standin_, starts a
 * coroutine through run(), and then checks the outcome, the events gathered by sink() and the
 * recorded requests. The coroutines run on a background thread while the test thread blocks, so
 * state touched by both is locked or atomic. Requests and events pile up over the calls of one
 * test, so later checks count from an earlier total or expect the combined text. Replies must be
 * queued before the call that uses them.
 */
#include "agent/errors.hpp"
#include "agent/lang.hpp"
#include "agent/messages/direct.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace lanternix::agent::messages {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using lanternix::testing::MessagesReply;
using lanternix::testing::MessagesStandIn;
namespace peer = lanternix::testing;

// Runs coroutines on a loop of its own and collects the events they emit.
class Runner : public ::testing::Test {
protected:
  // The work guard keeps io_.run() from returning while no coroutine is pending. The thread starts
  // before the members declared after loop_ exist, which holds because nothing is spawned on the
  // loop until a test calls run().
  Runner() : work_(asio::make_work_guard(io_)), loop_([this] { io_.run(); }) {
    // Retries wait milliseconds here instead of the default, which keeps the retry tests quick.
    settings_.first_retry_wait = std::chrono::milliseconds(5);
    set_english(true);
  }
  // stop() makes run() return even if handlers are still pending, so the join cannot hang on them.
  // The thread has to be joined before the members go: destroying a joinable std::thread
  // terminates the process.
  ~Runner() override {
    work_.reset();
    io_.stop();
    loop_.join();
  }

  // Spawns the coroutine on the loop thread and blocks the test thread for its result; an
  // exception from the coroutine is rethrown by get(). Calling this from the loop thread would
  // deadlock, since that thread would wait for work only it can do.
  template <typename T> T run(asio::awaitable<T> body) {
    auto done = asio::co_spawn(io_, std::move(body), asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return done.get();
  }

  // The returned function runs on the loop thread while events() is called from the test thread,
  // hence the lock. It captures this, so it must not be used after the fixture is gone.
  EventSink sink() {
    return [this](const AgentEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  // Returns a copy, so a test can walk the events without holding the lock.
  std::vector<AgentEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string emitted_text() {
    std::string text;
    for (const auto& e : events()) {
      if (const auto* t = std::get_if<TextEvent>(&e)) {
        text += t->delta;
      }
    }
    return text;
  }

  ModelEndpoint endpoint(std::string key = "sk-test") const {
    return {standin_.base_url(), std::move(key), "claude-test", std::nullopt};
  }

  // The request body is the same minimal one each time; what varies is the reply queued beforehand
  // and the token.
  std::expected<MessagesOutcome, AgentError> stream(CancelToken cancel = {}) {
    json::value body = json::object{{"model", "claude-test"}, {"messages", json::array{}}};
    return run(messages_stream(cancel, endpoint(), body, sink(), settings_));
  }

  static std::string error_text(const std::expected<MessagesOutcome, AgentError>& outcome) {
    return outcome ? "(no error)" : agent_error_text(outcome.error());
  }

  // With split 0 the body goes out as one piece; otherwise it is cut every split bytes, to test
  // that chunk borders do not matter.
  static MessagesReply sse(std::string body, std::size_t split = 0) {
    MessagesReply reply;
    reply.body = split ? peer::split_every(body, split) : std::vector<peer::MessagesPiece>{{body}};
    return reply;
  }

  // Declaration order matters: io_ has to be constructed before work_ and loop_, whose
  // initializers use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread loop_;
  MessagesStandIn standin_;
  RequestSettings settings_;
  std::mutex mutex_;
  std::vector<AgentEvent> events_;
};

// White space around the base, a no-break space included, and trailing slashes are ignored. A base
// ending in /v1 gains /messages, one ending in /v1/messages stays, and others gain /v1/messages.
// The match is case-sensitive, so /V1 counts as an ordinary path. A base with nothing left falls
// back to the second argument.
TEST(MessagesRequest, AddressRule) {
  const std::string pub = "https://api.example";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://proxy.example/v1/", "https://proxy.example/v1/messages"},
      {"https://proxy.example/v1/messages/", "https://proxy.example/v1/messages"},
      {"https://proxy.example/api", "https://proxy.example/api/v1/messages"},
      {"https://proxy.example/V1", "https://proxy.example/V1/v1/messages"},
      {" \u00A0https://proxy.example/v1\n", "https://proxy.example/v1/messages"},
      {"", "https://api.example/v1/messages"},
      {"///", "https://api.example/v1/messages"},
  };
  for (const auto& [base, address] : cases) {
    EXPECT_EQ(messages_address(base, pub), address) << base;
  }
}

TEST(MessagesRequest, RetryDelayAndErrorMessages) {
  RequestSettings settings;
  using std::chrono::milliseconds;
  // A numeric header is taken as seconds and clamped to the range 0 to 10 s: "2.5" gives 2500 ms,
  // "120" gives 10,000 ms and "-3" gives 0. A date, "nan", a control character or no header falls
  // back to a wait that doubles with the attempt: 800 ms for attempt 0, 1600 ms for attempt 1.
  const std::vector<std::tuple<std::optional<std::string>, int, std::chrono::nanoseconds>> waits = {
      {"2.5", 0, milliseconds(2500)},
      {"120", 0, milliseconds(10'000)},
      {"inf", 1, milliseconds(10'000)},
      {"-3", 0, milliseconds(0)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0, milliseconds(800)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1, milliseconds(1600)},
      {"nan", 0, milliseconds(800)},
      {"1\x01", 0, milliseconds(800)},
      {std::nullopt, 1, milliseconds(1600)},
  };
  for (const auto& [header, attempt, wait] : waits) {
    EXPECT_EQ(retry_delay(header, attempt, settings), wait) << header.value_or("(none)");
  }
  const std::string page(1000, 'p');
  // A message found in the JSON is used even when it is empty. Text that is not JSON is shown
  // trimmed, a blank body gets a fixed phrase, and a long page is cut to 299 characters plus the
  // ellipsis, 300 in all.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "Overloaded"},
      {R"({"error":{"message":""}})", ""},
      {R"({"message":"bad gateway"})", "bad gateway"},
      {R"({"error":"quota"})", "quota"},
      {"", "no response body"},
      {"  \n ", "no response body"},
      {page, std::string(299, 'p') + "…"},
      {"  <html>oops</html>\n", "<html>oops</html>"},
  };
  for (const auto& [body, message] : messages) {
    EXPECT_EQ(error_reply_message(body), message) << body.substr(0, 40);
  }
}

// The key has white space around it, and the base address already ends in /v1/; neither may show
// up in what is sent. A host other than the public one receives the key in both x-api-key and
// authorization.
TEST_F(Runner, HeadersOfARequest) {
  standin_.push(peer::text_reply("m1", {"ok"}));
  auto ep = endpoint(" sk-secret\n");
  ep.base_url = standin_.base_url() + "/v1/";
  json::value body = json::object{{"model", "m"}};
  auto sent = run(messages_request(std::nullopt, ep, body, true, settings_));
  ASSERT_TRUE(sent);
  const auto requests = standin_.message_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& h = requests[0].headers;
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(h.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(h.at("accept"), "text/event-stream");
  EXPECT_EQ(h.at("content-type"), "application/json");
  EXPECT_EQ(h.at("x-api-key"), "sk-secret");
  EXPECT_EQ(h.at("authorization"), "Bearer sk-secret");
  EXPECT_EQ(h.at("user-agent"), "Lanternix/0.3.3");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");

  // The public host, in any letter case, gets the key once; an empty key is not sent at all.
  settings_.public_host = "127.0.0.1";
  ep.base_url = standin_.base_url();
  auto once = run(messages_request(std::nullopt, ep, body, false, settings_));
  ASSERT_TRUE(once);
  auto blank = endpoint(" \t ");
  auto none = run(messages_request(std::nullopt, blank, body, false, settings_));
  ASSERT_TRUE(none);
  const auto later = standin_.message_requests();
  // The list still holds the first request at index 0, so index 1 is the call to the public host
  // and index 2 the one with the blank key.
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1].headers.count("authorization"), 0u);
  EXPECT_EQ(later[1].headers.at("x-api-key"), "sk-secret");
  EXPECT_EQ(later[1].headers.at("accept"), "application/json");
  EXPECT_EQ(later[2].headers.count("authorization") + later[2].headers.count("x-api-key"), 0u);

  // The count of requests stays at 3 after this call, which shows that the key is checked before
  // anything is sent.
  auto bad = run(messages_request(std::nullopt, endpoint("sk\x01x"), body, false, settings_));
  ASSERT_FALSE(bad);
  EXPECT_EQ(agent_error_text(bad.error()), "API key contains characters that cannot be sent in a header");
  EXPECT_EQ(standin_.message_requests().size(), 3u);

  // Plain HTTP to another computer would carry the key in the clear: refused before connecting.
  auto far = endpoint("sk-secret");
  // Names under .invalid are reserved and never resolve, so an attempt to connect would give a
  // network error instead of the text expected here.
  far.base_url = "http://gw.example.invalid/anthropic";
  auto refused = run(messages_request(std::nullopt, far, body, false, settings_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(agent_error_text(refused.error()),
            "plain HTTP goes only to this computer: use the endpoint's https:// address");
}

// Statuses 429, 503 and 529 are retried, up to three attempts in all; 401 and 501 fail on the
// first. The number of requests in each case tells the two groups apart, since the final error
// text alone would not.
TEST_F(Runner, RetriesAndFailures) {
  const json::value overloaded =
      json::object{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
  json::value body = json::object{{"model", "m"}};
  struct Case {
    std::vector<MessagesReply> replies;
    std::string error; // empty: success
    std::size_t requests;
  };
  // A Retry-After of 0 asks for the next attempt at once.
  MessagesReply soon = peer::json_reply(429, overloaded);
  soon.headers.push_back({"Retry-After", "0"});
  // The 401 case sends an empty JSON string, whose body is two quote characters. That body holds
  // no message to extract, so the quotes themselves appear in the error text.
  const std::vector<Case> cases = {
      {{peer::json_reply(529, overloaded), peer::json_reply(529, overloaded), peer::text_reply("m", {"ok"})}, "", 3},
      {{peer::json_reply(503, overloaded), peer::json_reply(503, overloaded), peer::json_reply(503, overloaded)},
       "HTTP 503: Overloaded", 3},
      {{soon, peer::text_reply("m", {"ok"})}, "", 2},
      {{peer::json_reply(401, json::string(""))}, "HTTP 401: \"\"", 1},
      {{peer::json_reply(501, overloaded)}, "HTTP 501: Overloaded", 1},
  };
  // The peer's list of requests only grows, so each case subtracts the total reached before it.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    for (const auto& r : c.replies) {
      standin_.push(r);
    }
    auto sent = run(messages_request(std::nullopt, endpoint(), body, true, settings_));
    EXPECT_EQ(sent ? std::string() : agent_error_text(sent.error()), c.error);
    EXPECT_EQ(standin_.message_requests().size() - seen, c.requests) << c.error;
    seen = standin_.message_requests().size();
  }
  // An empty 401 body: the stored text, and what the user sees after classification.
  MessagesReply refused;
  refused.status = 401;
  refused.content_type = "";
  refused.chunked = false;
  standin_.push(refused);
  auto sent = run(messages_request(std::nullopt, endpoint(), body, true, settings_));
  ASSERT_FALSE(sent);
  const std::string stored = agent_error_text(sent.error());
  EXPECT_EQ(stored, "HTTP 401: no response body");
  EXPECT_EQ(classify_cli_failure(stored, "direct:e1", "Proxy"),
            "Proxy refused the key — check it in Settings → Models");
  EXPECT_EQ(standin_.message_requests().size() - seen, 1u);

  // Nobody listening: three attempts, then the network error.
  auto closed = endpoint();
  closed.base_url = "http://127.0.0.1:1";
  auto unreachable = run(messages_request(std::nullopt, closed, body, true, settings_));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(agent_error_text(unreachable.error()).starts_with("network error: ")) << agent_error_text(unreachable.error());
}

// Each block covers one irregular form: a signature that joins the thinking block, an event whose
// JSON spans two data lines, tool input sent in fragments, left blank or cut off, a text block
// without deltas, and a delta for an index that was never started.
TEST_F(Runner, StreamReassemblesEveryKindOfEvent) {
  const std::string body =
      ": a comment\r\n\r\n" + peer::sse_message_start("m1") + peer::sse_ping() +
      peer::sse_thinking_block(0, {"let me ", "think"}) +
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"signature_delta\",\"signature\":\"sig\"}}\n\n" +
      peer::sse_text_block(1, {"你好，", "world"}) +
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\n"
      "data: \"delta\":{\"type\":\"citations_delta\",\"citation\":{\"n\":1}}}\n\n" +
      peer::sse_tool_use_block(2, "t1", "query", {"{\"sql\":", " \"select 1\"}"}) +
      peer::sse_tool_use_block(3, "t2", "query", {" "}) +
      peer::sse_tool_use_block(4, "t3", "query", {"{\"sql\""}) +
      peer::sse_text_block(5, {}) +
      "data: {\"type\":\"content_block_delta\",\"index\":9,\"delta\":{\"type\":\"text_delta\",\"text\":\"late\"}}\n\n"
      "data: [DONE]\n\n" +
      peer::sse_event("message_delta", json::object{{"type", "message_delta"},
                                                    {"delta", {{"stop_reason", "tool_use"}}},
                                                    {"usage", {{"output_tokens", 42}}}}) +
      "event: message_stop\ndata: {\"type\":\"message_stop\"}"; // no empty line at the end
  // Cut every 5 bytes: mid-line and inside the Chinese characters.
  standin_.push(sse(body, 5));
  auto outcome = stream();
  ASSERT_TRUE(outcome) << error_text(outcome);
  // The text for index 9 is emitted although no content_block_start came for it, and the citation
  // adds nothing here because only text deltas become text events.
  EXPECT_EQ(emitted_text(), "你好，worldlate");
  // The empty block 5 is left out, and index 9 becomes a text block of its own. Tool input of a
  // single space turns into {}, while the unfinished {"sql" is kept as text under __invalid_json,
  // where the direct turn can find and report it.
  EXPECT_EQ(json::serialize(outcome->content),
            R"([{"type":"thinking","thinking":"let me think","signature":"sig"},)"
            R"({"type":"text","text":"你好，world","citations":[{"n":1}]},)"
            R"({"type":"tool_use","id":"t1","name":"query","input":{"sql":"select 1"}},)"
            R"({"type":"tool_use","id":"t2","name":"query","input":{}},)"
            R"({"type":"tool_use","id":"t3","name":"query","input":{"__invalid_json":"{\"sql\""}},)"
            R"({"type":"text","text":"late"}])");
  EXPECT_EQ(outcome->stop_reason, "tool_use");
  // message_delta carries only output_tokens, so the 10 input tokens reported earlier must survive
  // it.
  EXPECT_EQ(outcome->usage.input_tokens, 10u);
  EXPECT_EQ(outcome->usage.output_tokens, 42u);
  // Two thinking deltas arrived; the signature delta changes the block but emits no event of its
  // own.
  int thinking = 0;
  for (const auto& e : events()) {
    thinking += std::holds_alternative<ThinkingEvent>(e);
  }
  EXPECT_EQ(thinking, 2);
}

// A reply counts as complete once message_stop or a stop reason has arrived. Expected errors are
// compared as prefixes, because the text for malformed event data goes on with the JSON parser's
// own message.
TEST_F(Runner, StreamEndings) {
  struct Case {
    MessagesReply reply;
    std::string error; // empty: an outcome
  };
  // The connection stays open after message_stop, so this case passes only if the call returns
  // without waiting for the end of the body.
  MessagesReply open_after_stop = peer::text_reply("m", {"done"});
  open_after_stop.stall = true;
  // Has a stop reason but no message_stop and still succeeds; the next reply has neither and is
  // reported as cut short.
  MessagesReply delta_only =
      sse(peer::sse_message_start("m") + peer::sse_text_block(0, {"a"}) +
          peer::sse_event("message_delta", json::object{{"type", "message_delta"},
                                                        {"delta", {{"stop_reason", "end_turn"}}}}));
  MessagesReply truncated = sse(peer::sse_message_start("m") + peer::sse_text_block(0, {"partial"}));
  MessagesReply error_event = sse(peer::sse_message_start("m") + peer::sse_error("overloaded_error", "Overloaded"));
  MessagesReply bare_error = sse("data: {\"type\":\"error\"}\n\n");
  MessagesReply bad_data = sse("data: {nope\n\n");
  MessagesReply json_answer = peer::json_reply(200, json::object{{"content", json::array{json::object{{"type", "text"}, {"text", "whole"}}}},
                                                                 {"stop_reason", "end_turn"}});
  // The charset parameter checks that the content type is matched within the header, not compared
  // with the whole of it.
  json_answer.content_type = "application/json; charset=utf-8";
  // An error object can arrive with status 200. Read as a whole JSON reply, it yields the bare
  // message, while the error event of a stream also names the type.
  MessagesReply json_error = peer::json_reply(200, json::object{{"type", "error"}, {"error", {{"type", "x"}, {"message", "quota gone"}}}});
  MessagesReply json_other = peer::json_reply(200, json::object{{"ok", true}});
  const std::vector<Case> cases = {
      {open_after_stop, ""},
      {delta_only, ""},
      {truncated, "invalid response: stream ended before the message was complete"},
      {error_event, "overloaded_error: Overloaded"},
      {bare_error, "error: stream error"},
      {bad_data, "invalid response: bad event data ({nope): "},
      {json_answer, ""},
      {json_error, "quota gone"},
      {json_other, "invalid response: not a Messages API response: {\"ok\":true}"},
  };
  for (const auto& c : cases) {
    standin_.push(c.reply);
    auto outcome = stream();
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << error_text(outcome);
    } else {
      EXPECT_TRUE(error_text(outcome).starts_with(c.error)) << error_text(outcome);
    }
  }
  // Deltas go out as they arrive, so "partial" was already emitted when its stream turned out to
  // be cut short. The four pieces come from the four replies that carried text, in order.
  EXPECT_EQ(emitted_text(), "doneapartialwhole");
}

TEST_F(Runner, SilenceAndCancellation) {
  // With the silence limit shortened: a stream that stops writing ends with "timed out".
  settings_.stream_silence = std::chrono::milliseconds(300);
  // Sends one text block and then leaves the connection open without writing, so neither a stop
  // nor an end of body arrives.
  MessagesReply stalled = sse(peer::sse_message_start("m") + peer::sse_text_block(0, {"a"}));
  stalled.stall = true;
  standin_.push(stalled);
  EXPECT_EQ(error_text(stream()), "timed out");

  // A ping resets it: pieces 200 ms apart never reach the 300 ms limit.
  MessagesReply slow;
  // The pauses add up to 600 ms, twice the limit, so a single timer over the whole reply would
  // fail this one.
  slow.body = {{peer::sse_message_start("m")},
               {peer::sse_ping(), std::chrono::milliseconds(200)},
               {peer::sse_ping(), std::chrono::milliseconds(200)},
               {peer::sse_text_block(0, {"b"}) + peer::sse_message_end("end_turn"),
                std::chrono::milliseconds(200)}};
  standin_.push(slow);
  EXPECT_TRUE(stream());

  // Cancelling a stalled call ends it with Cancelled.
  settings_.stream_silence = std::chrono::milliseconds(600'000);
  // The silence limit is now ten minutes, so within the 60 s that run() allows only the token can
  // end this call.
  standin_.push(stalled);
  CancelToken cancel;
  std::thread stopper([&] {
    // Two requests were made above, so the third is the one to cancel. Waiting for it makes the
    // token fire while the reply is being read, not before the call starts, where messages_stream
    // returns early.
    standin_.wait_for_messages(3, std::chrono::seconds(10));
    cancel.cancel();
  });
  // The token is passed by value, yet cancelling the test's own object ends the call, because
  // copies share their state.
  auto outcome = stream(cancel);
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome.error()));
}

// Exactly 100,000 characters pass unchanged, and one more brings the cut and the notice, which
// gives the total before cutting.
TEST(MessagesBlocks, ToolResultsAndContent) {
  const std::string exact(100'000, 'a');
  EXPECT_EQ(tool_result_block("t", json::value(exact), false).at("content").as_string(), exact);
  const std::string over = exact + "b";
  EXPECT_EQ(tool_result_block("t", json::value(over), false).at("content").as_string(),
            exact + "\n…(truncated: 100001 characters in total)");
  // Each of these characters takes three bytes in UTF-8, so the expected size of 300,000 bytes
  // plus the notice shows that characters are counted and that none is split.
  std::string chinese;
  for (int i = 0; i < 100'001; ++i) {
    chinese += "字";
  }
  const auto cut = json::value_to<std::string>(tool_result_block("t", json::value(chinese), false).at("content"));
  EXPECT_EQ(cut.size(), 3u * 100'000 + std::string("\n…(truncated: 100001 characters in total)").size());
  // Output that is not a string is stored as its JSON text; a string, as in the next check, goes
  // in without added quotes.
  EXPECT_EQ(json::serialize(tool_result_block("t", json::object{{"rows", 2}}, false)),
            R"({"type":"tool_result","tool_use_id":"t","content":"{\"rows\":2}"})");
  EXPECT_EQ(json::serialize(tool_result_block("t", json::value("oops"), true)),
            R"({"type":"tool_result","tool_use_id":"t","content":"oops","is_error":true})");
  EXPECT_EQ(messages_content(json::parse(
                R"({"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"x"},{"type":"text","text":"b"}]})")),
            "ab");
  // The type must match exactly, so server_tool_use is passed over. The last block has neither id
  // nor name nor input and is still returned, with empty values.
  const auto uses = tool_uses(json::parse(
      R"([{"type":"server_tool_use","id":"s"},{"type":"tool_use","id":"t","name":"q"},{"type":"tool_use"}])").as_array());
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0].id, "t");
  EXPECT_EQ(uses[0].input, json::object{});
  EXPECT_EQ(uses[1].name, "");
}

// The direct turn with a dispatcher that answers every call with the rows it was asked for.
class DirectTurn : public Runner {
protected:
  // The tool's name selects its behaviour: "slow" waits long enough to be cancelled, "broken"
  // returns a failure, and other names echo their input. The lambda is a coroutine, and its
  // captured this lives in the lambda object, not in the coroutine frame, so the ToolDispatch has
  // to outlive a running call.
  ToolDispatch dispatch() {
    ToolDispatch tools;
    tools.tools = json::array{json::object{{"name", "query"}, {"description", "Run SQL"},
                                           {"input_schema", json::object{{"type", "object"}}}}};
    tools.call = [this](std::string name, json::value input) -> asio::awaitable<ToolCallResult> {
      // Counted before any waiting, so another thread can tell that a call has begun.
      ++calls_;
      if (name == "slow") {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer wait(executor, std::chrono::seconds(30));
        co_await wait.async_wait(asio::use_awaitable);
      }
      if (name == "broken") {
        co_return std::unexpected(ToolFailure{"not_found", "no such table"});
      }
      co_return json::object{{"summary", "ran"}, {"input", input}};
    };
    return tools;
  }

  DirectTurnOutcome turn(DirectTurnInput input, CancelToken cancel = {}) {
    return run(run_direct_turn(std::move(input), dispatch(), cancel, sink(), settings_));
  }

  DirectTurnInput input(std::string text = "hi") {
    DirectTurnInput in;
    in.endpoint = endpoint();
    in.system_prompt = "You are helpful.";
    in.user_content = std::move(text);
    return in;
  }

  // Atomic because the loop thread increments it while the test thread or a helper thread reads
  // it.
  std::atomic<int> calls_{0};
};

// The first reply asks for a tool and the second answers in text, which makes two requests: the
// original one and the one that carries the tool's result.
TEST_F(DirectTurn, ToolsRunAndTheModelAnswers) {
  standin_.push(peer::tool_use_reply("m1", "t1", "query", R"({"sql":"select 1"})"));
  standin_.push(peer::text_reply("m2", {"One row."}));
  auto in = input("count");
  // The history ends with a user message, so the new text and the attachment are merged into it
  // instead of forming a second user message in a row. Its plain string content becomes a text
  // block on the way.
  in.history = json::parse(R"([{"role":"user","content":"hello"}])").as_array();
  in.attachments = json::array{json::object{{"type", "text"}, {"text", "<attachment/>"}}};
  auto outcome = turn(in);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stop_reason, "end_turn");
  const auto requests = standin_.message_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = requests[0].json();
  EXPECT_EQ(json::serialize(first.at("messages")),
            R"([{"role":"user","content":[{"type":"text","text":"hello"},{"type":"text","text":"count"},{"type":"text","text":"<attachment/>"}]}])");
  // Comparing serialized text fixes the order of the keys as well as their values.
  EXPECT_EQ(json::serialize(first),
            json::serialize(json::object{{"model", "claude-test"},
                                         {"max_tokens", 8192},
                                         {"messages", first.at("messages")},
                                         {"stream", true},
                                         {"system", "You are helpful."},
                                         {"tools", dispatch().tools}}));
  // The four messages are the merged user message, the assistant's tool call, the tool result and
  // the final answer.
  EXPECT_EQ(outcome.history.size(), 4u);
  EXPECT_EQ(json::serialize(outcome.history[2]),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"{\"summary\":\"ran\",\"input\":{\"sql\":\"select 1\"}}"}]})");
  const auto evs = events();
  ASSERT_GE(evs.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ToolStartEvent>(evs[0]));
  const auto& end = std::get<ToolEndEvent>(evs[1]);
  EXPECT_TRUE(end.ok);
  EXPECT_EQ(std::get<DoneEvent>(evs.back()).stop_reason, "end_turn");
  // Usage is summed over the rounds: two replies with 10 input tokens each give 20.
  EXPECT_EQ(std::get<DoneEvent>(evs.back()).usage.input_tokens, 20u);
}

// The default reply is served to every request, so the model never finishes by itself and only the
// turn's own limits end the loop.
TEST_F(DirectTurn, RoundLimits) {
  struct Case {
    MessagesReply reply;
    std::size_t requests;
    std::string stop_reason;
  };
  // Tool rounds stop after 24 requests with a stop reason set by the turn. Paused replies stop
  // after 25 and keep the reason the model gave.
  const std::vector<Case> cases = {
      {peer::tool_use_reply("m", "t", "query", "{}"), 24, "max_tool_rounds"},
      {peer::text_reply("m", {"…"}, "pause_turn"), 25, "pause_turn"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    standin_.set_default(c.reply);
    auto outcome = turn(input());
    EXPECT_EQ(outcome.stop_reason, c.stop_reason);
    EXPECT_EQ(standin_.message_requests().size() - seen, c.requests);
    seen = standin_.message_requests().size();
    if (c.stop_reason == "max_tool_rounds") {
      // The 24th round's results are kept, though never sent.
      EXPECT_EQ(outcome.history.back().at("role"), "user");
      EXPECT_EQ(outcome.history.back().at("content").at(0).at("type"), "tool_result");
      // The user message comes first, and each of the 24 rounds adds an assistant message and a
      // message of tool results: 1 + 48 = 49.
      EXPECT_EQ(outcome.history.size(), 1u + 2 * 24);
    }
  }
}

// The first call's input, x, is not JSON and the second call's tool fails. Both are reported back
// to the model as failed results, and the turn goes on to its second reply.
TEST_F(DirectTurn, BadInputFailedToolsAndNoModel) {
  MessagesReply two;
  two.body.push_back({peer::sse_message_start("m") +
                      peer::sse_tool_use_block(0, "t1", "query", {"x"}) +
                      peer::sse_tool_use_block(1, "t2", "broken", {"{}"}) +
                      peer::sse_message_end("tool_use")});
  standin_.push(two);
  standin_.push(peer::text_reply("m2", {"sorry"}));
  auto outcome = turn(input());
  EXPECT_EQ(calls_, 1); // the bad input never reaches the tool
  std::vector<ToolEndEvent> ends;
  for (const auto& e : events()) {
    if (const auto* end = std::get_if<ToolEndEvent>(&e)) {
      ends.push_back(*end);
    }
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[0].ok);
  // The input is quoted as the model wrote it, so the message shows the model what it sent.
  EXPECT_EQ(json::serialize(ends[0].output),
            R"({"error":{"code":"invalid_args","message":"tool input was not valid JSON: \"x\""}})");
  EXPECT_FALSE(ends[1].ok);
  EXPECT_EQ(ends[1].output.at("error").at("code"), "not_found");
  // Index 2 follows the user message and the assistant's calls, so it is the message of results;
  // its second entry belongs to the broken tool.
  EXPECT_EQ(outcome.history[2].at("content").at(1).at("is_error"), true);

  // A model id of white space fails before any request; a blank system prompt and no tools
  // leave their keys out.
  const auto before = standin_.message_requests().size();
  auto blank = input();
  blank.endpoint.model = "  ";
  auto failed = turn(blank);
  // The turn fails, but the user's message is still in the returned history.
  EXPECT_EQ(failed.error, "no model configured for this endpoint");
  EXPECT_EQ(json::serialize(failed.history), R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])");
  EXPECT_EQ(standin_.message_requests().size(), before);
  EXPECT_EQ(json::serialize(direct_turn_body(endpoint(), " \n", json::array{}, json::array{})),
            R"({"model":"claude-test","max_tokens":8192,"messages":[],"stream":true})");
}

// The failure is reported twice, in the outcome and as the last event, and the history holds the
// user message without an assistant reply after it.
TEST_F(DirectTurn, EndpointFailureKeepsTheUserMessage) {
  MessagesReply refused;
  refused.status = 401;
  refused.content_type = "";
  refused.chunked = false;
  standin_.push(refused);
  auto outcome = turn(input());
  EXPECT_EQ(outcome.error, "HTTP 401: no response body");
  EXPECT_EQ(std::get<ErrorEvent>(events().back()).message, "HTTP 401: no response body");
  EXPECT_EQ(outcome.history.size(), 1u);
}

// The first tool completes, the second is cancelled while it waits, and the third never starts.
// Together they cover the three states a tool call can be in when the user stops a turn.
TEST_F(DirectTurn, StopDuringTheSecondOfThreeTools) {
  MessagesReply three;
  three.body.push_back({peer::sse_message_start("m") +
                        peer::sse_tool_use_block(0, "t1", "query", {"{}"}) +
                        peer::sse_tool_use_block(1, "t2", "slow", {"{}"}) +
                        peer::sse_tool_use_block(2, "t3", "query", {"{}"}) +
                        peer::sse_message_end("tool_use")});
  standin_.push(three);
  CancelToken cancel;
  std::thread stopper([&] {
    // A count of 2 means the slow tool has been entered, so the cancel falls within its 30 s wait
    // and not between two tools.
    while (calls_ < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.cancel();
  });
  auto outcome = turn(input(), cancel);
  stopper.join();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.stop_reason, "cancelled");
  // No second request goes out: after the cancel, the results are kept in the history but not sent
  // to the model.
  EXPECT_EQ(standin_.message_requests().size(), 1u);
  std::vector<std::string> seen;
  for (const auto& e : events()) {
    if (const auto* start = std::get_if<ToolStartEvent>(&e)) {
      seen.push_back("start " + start->id);
    } else if (const auto* end = std::get_if<ToolEndEvent>(&e)) {
      seen.push_back("end " + end->id + " " + end->summary + (end->ok ? " ok" : " failed"));
    }
  }
  // A tool that has started gets its end event even when cancelled, so starts and ends stay
  // paired. The third tool has no events because it never ran.
  EXPECT_EQ(seen, (std::vector<std::string>{"start t1", "end t1 ran ok", "start t2",
                                            "end t2 Cancelled failed"}));
  const auto& results = outcome.history.back().at("content").as_array();
  // All three calls have a result, the unstarted one included. The Messages API rejects a history
  // in which a tool_use has no matching tool_result, so the conversation could not continue
  // without them.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].at("content"), "cancelled by the user");
  // A cancelled turn closes with a done event, not an error event.
  EXPECT_EQ(std::get<DoneEvent>(events().back()).stop_reason, "cancelled");
}

} // namespace
} // namespace lanternix::agent::messages

namespace lanternix::agent::messages {
namespace {

// The two text blocks are joined with nothing added between them, and the thinking block is
// skipped. The request asks for plain JSON and has no stream key.
TEST_F(Runner, OneShotRequests) {
  const json::value reply = json::parse(
      R"({"content":[{"type":"text","text":"Paid "},{"type":"thinking","thinking":"x"},{"type":"text","text":"orders"}]})");
  standin_.push(peer::json_reply(200, reply));
  auto title = run(messages_request_body(std::chrono::milliseconds(15'000), endpoint(), "Name it.",
                                         "select * from o", 60, settings_));
  EXPECT_EQ(title.value_or("(failed)"), "Paid orders");
  const auto sent = standin_.message_requests().back();
  EXPECT_EQ(sent.body,
            R"({"model":"claude-test","max_tokens":60,"system":"Name it.","messages":[{"role":"user","content":"select * from o"}]})");
  EXPECT_EQ(sent.headers.at("accept"), "application/json");

  // The one-shot path does not look at the content type, so a page of HTML with status 200 is
  // caught by the JSON parser and reported as an invalid response.
  MessagesReply page;
  page.content_type = "text/html";
  page.body = {{"<html>"}};
  standin_.push(page);
  auto bad = run(messages_request_body(std::nullopt, endpoint(), "", "u", 60, settings_));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(agent_error_text(bad.error()).starts_with("invalid response: ")) << agent_error_text(bad.error());

  // The caller's time-out covers the body too.
  MessagesReply stalled;
  stalled.content_type = "application/json";
  stalled.body = {{"{\"content\":"}};
  stalled.stall = true;
  standin_.push(stalled);
  // The peer sends the start of the body and then stalls, so the time runs out in read_all. The
  // exact text "timed out" shows that this error is passed on as it is; other read failures would
  // begin with "invalid response: ".
  auto late = run(messages_request_body(std::chrono::milliseconds(300), endpoint(), "", "u", 60, settings_));
  ASSERT_FALSE(late);
  EXPECT_EQ(agent_error_text(late.error()), "timed out");
}

} // namespace
} // namespace lanternix::agent::messages

#include "agent/messages.hpp"

namespace lanternix::agent {
namespace {

// The blocking client of the endpoint test runs the same exchange to the end of the body.
TEST(BlockingMessagesClient, WholeBodyOrTheErrorText) {
  // This overload returns its result directly, without a coroutine, so the test needs no event
  // loop of its own.
  lanternix::testing::MessagesStandIn standin;
  standin.push(lanternix::testing::json_reply(200, boost::json::object{{"content", boost::json::array{}}}));
  MessagesOptions options;
  options.first_retry_wait = std::chrono::milliseconds(5);
  const boost::json::value body = boost::json::object{{"model", "m"}};
  auto answered = messages_request({standin.base_url() + "/", "k"}, body, options);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, R"({"content":[]})");
  // The address already ends in /v1/messages and is used as it stands; the peer answers that
  // unknown path with 404, which comes back as an error and not as a reply with that status.
  auto missing = messages_request({standin.base_url() + "/elsewhere/v1/messages", "k"}, body, options);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(agent_error_text(missing.error()).starts_with("HTTP 404: ")) << agent_error_text(missing.error());
  EXPECT_EQ(messages_url(" https://x/v1/ ", "https://d"), "https://x/v1/messages");
}

} // namespace
} // namespace lanternix::agent
