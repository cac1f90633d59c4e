/*
 * Drives the MCP server over real loopback connections and checks status, headers and body, often
 * byte for byte. Each ServerFixture test gets a fresh server backed by FakeHost, whose tools and
 * tokens can answer at once, late, in pieces or not for an hour. The atomic counters are shared
 * between the server's pool threads and the test's thread: a test waits on them to know that a
 * call is really under way before it stops the server, leaves or sends more. They outlive a single
 * test, so a test that reads one sets it to zero first. The last two tests need no server and call
 * the admission functions and the session registry directly.
 */
#include "base/json_text.hpp"
#include "mcp/admission.hpp"
#include "mcp/server.hpp"
#include "mcp/tests/http_client.hpp"
#include "testing/harness/loopback.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace lanternix::mcp::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Tools "echo" (answers its arguments), "slow" (answers after "ms" milliseconds), "pieces" (puts
// the start of its answer's text in three pieces a moment apart, then answers the rest, or fails
// when "fail" is true) and "hang" (never answers); the token "good" is admitted, "held" waits as a gate asking the user would,
// anything else is refused as the gate does on /mcp and the other addresses.
std::atomic<int> slow_calls{0};
// "slow" calls running now, and the most that ran at once.
std::atomic<int> slow_running{0};
std::atomic<int> slow_most{0};
// "hang" and the "held" token wait for an hour; how many such waits began and how many have
// ended (aborted).
std::atomic<int> hang_started{0};
std::atomic<int> hang_ended{0};

// `ended` is constructed before hang_started is raised, so each counted start is matched by a
// counted end however the coroutine is left: by returning, by an exception from the aborted wait
// or by destruction of its frame. Without the destructor an aborted wait would go unnoticed, since
// the lines after the wait do not run.
asio::awaitable<void> wait_an_hour() {
  struct Ended {
    ~Ended() { ++hang_ended; }
  } ended;
  ++hang_started;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// The tool's name selects how a call behaves, the token how its authentication behaves. Calls run
// on two pool threads, so whatever the tests observe from here goes through atomics.
class FakeHost : public McpHost {
public:
  std::vector<ToolDef> list_tools(const McpCaller&) override {
    return {tool_def("echo", "Echoes.", json::object{{"type", "object"}}),
            tool_def("slow", "Waits.", json::object{{"type", "object"}}),
            tool_def("pieces", "Answers in pieces.", json::object{{"type", "object"}}),
            tool_def("hang", "Never answers.", json::object{{"type", "object"}})};
  }
  asio::awaitable<ToolOutcome> invoke_tool(McpCaller, std::string name, json::value arguments,
                                           AnswerPieces* pieces) override {
    if (name == "hang") {
      co_await wait_an_hour();
      co_return json::value(json::object{{"slept", true}});
    }
    if (name == "slow") {
      ++slow_calls;
      const int running = ++slow_running;
      // Raises slow_most to `running` without losing a concurrent update. A failed exchange
      // reloads `most`, and the loop ends once the stored value is at least `running`: with
      // running 2 and most 1 it stores 2, but if another call stored 2 first, the reload ends the
      // loop.
      for (int most = slow_most.load();
           running > most && !slow_most.compare_exchange_weak(most, running);) {
      }
      // The destructor lowers the count on an aborted call too, so a call that was cut off does
      // not stay counted as running into the next test.
      struct Done {
        ~Done() { --slow_running; }
      } done;
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(arguments.at("ms").to_number<int>()));
      co_await timer.async_wait(asio::use_awaitable);
      co_return json::value(json::object{{"slept", true}});
    }
    if (name == "pieces") {
      // The pieces are not JSON by themselves; together with the "]}" answered below they give
      // {"rows":[1,2,"\"three\""]}. The pause after each one gives the server time to send it
      // before the next is put, and the escaped quotes show whether escaping works piece by piece.
      for (const std::string piece : {R"({"rows":[1)", ",2", R"(,"\"three\"")"}) {
        pieces->put(piece);
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
      // The failure comes after three pieces were put, so only the closing "]}" is lacking from
      // what the client has received by then.
      if (arguments.at("fail") == true) {
        co_return std::unexpected(ToolError{"engine", "row 4 failed"});
      }
      // Only the rest of the text is returned here; returning the whole object would repeat what
      // the pieces already sent.
      co_return ObjectText{"]}"};
    }
    // Any name not handled above ends here, so a tool added to list_tools without a branch of its
    // own echoes its arguments.
    co_return arguments;
  }
  asio::awaitable<AuthOutcome> authenticate(std::optional<std::string> token,
                                            RequestContext context) override {
    // The wait stands before admission, so the request is held while it has no caller yet and no
    // tool has been invoked.
    if (token == "held") {
      co_await wait_an_hour();
    }
    if (token == "good" || token == "held") {
      co_return McpCaller{"k", "Test", std::nullopt, std::nullopt, CallerSource::mcp};
    }
    // A second admitted caller with another first field, for tests where two valid tokens must be
    // told apart.
    if (token == "second") {
      co_return McpCaller{"k2", "Other", std::nullopt, std::nullopt, CallerSource::mcp};
    }
    auto refusal = mcp_unauthorized_error(context.path != "/mcp");
    // With a token present the refusal says that it is invalid; without one the error stays as
    // mcp_unauthorized_error made it. RefusalsCarryTheirChallenge checks both forms.
    if (token) {
      refusal.error = "invalid_token";
    }
    co_return std::unexpected(refusal);
  }
};

struct ServerFixture : ::testing::Test {
  // Can be called again inside a test to replace the server by one with other limits. The
  // assignment releases the former handle, which signals its server to stop, and the port changes,
  // so a port read before the call must not be used after it. The version is overwritten whatever
  // the caller set, as the initialize test expects 9.9.9.
  void start(ServerConfig config = {}) {
    config.version = "9.9.9";
    auto started = start_server(pool.get_executor(), std::make_shared<FakeHost>(), 0, config);
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
  }
  void SetUp() override { start(); }

  // Adds the "good" token to whatever headers the test gives. A test that needs another token, or
  // none, has to call send itself.
  Answer post(std::string body, std::vector<std::pair<std::string, std::string>> extra = {},
              std::string path = "/mcp") {
    extra.emplace_back("Authorization", "Bearer good");
    return send(server->port(), Sent{"POST", std::move(path), std::move(body), std::move(extra)});
  }

  // Declared before `server` and so destroyed after it: the handle sends its stop signal while the
  // pool still exists.
  asio::thread_pool pool{2};
  std::unique_ptr<McpServerHandle> server;
};

// The table also fixes the order of the checks. A foreign Origin turns the 405 of GET /mcp into a
// 403, so the origin is judged before the method, while /elsewhere with a foreign Host is still a
// 404, so the path is judged before the host.
TEST_F(ServerFixture, HttpFaceAnswersEachMethodAndRefusesForeignHostsAndOrigins) {
  const std::uint16_t port = server->port();
  auto get = send(port, {"GET", "/mcp"});
  EXPECT_EQ(get.status, 405u);
  EXPECT_EQ(get.header("Allow"), "POST, DELETE");

  struct Case {
    Sent sent;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"GET", "/mcp", "", {{"Origin", "http://evil.example"}}},
       403,
       R"({"error":"origin not allowed"})"},
      {{"POST", "/mcp", "{}", {{"Host", "127.0.0.2"}}}, 403, R"({"error":"host not allowed"})"},
      {{"GET", "/mcp/", ""}, 404, "not found"},
      {{"GET", "/elsewhere", "", {{"Host", "evil.example"}}}, 404, "not found"},
      {{"PUT", "/mcp", "x"}, 405, ""},
      {{"GET", "/.well-known/oauth-protected-resource/mcp/personal", ""},
       404,
       R"({"error":"not_found"})"},
      // Headers past the parser's limit are answered, not dropped: a long bearer token, for one.
      {{"POST", "/mcp", "{}", {{"Authorization", "Bearer " + std::string(9000, 't')}}},
       431,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
       R"("message":"Invalid Request: the request's headers are too large"}})"},
  };
  for (const auto& each : cases) {
    auto answer = send(port, each.sent);
    EXPECT_EQ(answer.status, each.status) << each.sent.method << " " << each.sent.path;
    EXPECT_EQ(answer.body, each.body) << each.sent.method << " " << each.sent.path;
  }

  // The size limit comes before every other check, and the body is never waited for.
  auto refused = lanternix::testing::tcp_exchange(
      port,
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
      "Content-Length: 20971520\r\n\r\n{",
      std::chrono::seconds(10));
  // The request declares 20971520 bytes, which is 20 MiB against the default limit of 16 MiB, and
  // sends a single one. Its foreign Origin would give a 403 by itself, so the 413 shows that the
  // size was judged first.
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << *refused;
  EXPECT_NE(refused->find("Failed to buffer the request body: "), std::string::npos) << *refused;
}

// Replies are compared as text, so the order of members and the escaping count as well as the
// values.
TEST_F(ServerFixture, MessagesAndBatches) {
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // A message without an id, and one that carries a result, get 202 and no body, while {"id":5} is
  // answered as invalid under its own id. The batch of three gives two replies because its
  // notification leaves no entry, and a batch of one still answers with an array.
  const std::vector<Case> cases = {
      {"7", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"[]", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: empty batch"}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})", 202, ""},
      {R"({"id":5})", 200,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":5,"result":{}})", 202, ""},
      {R"({"jsonrpc":2,"id":{"x":1},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":{"x":1},"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {"[" + ping + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}}])",
       200,
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"a\":1}"}],"isError":false,"structuredContent":{"a":1}}}])"},
      {"[" + ping + "]", 200, R"([{"jsonrpc":"2.0","id":1,"result":{}}])"},
      // the structured content is the text item's text as it stands; the item escapes it
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"t":"x\"y\n","n":[1.5,null]}}})",
       200,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"t\":\"x\\\"y\\n\",\"n\":[1.5,null]}"}],"isError":false,"structuredContent":{"t":"x\"y\n","n":[1.5,null]}}})"},
      {ping + " \n", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":5}})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute"}})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: execute"}})"},
  };
  for (const auto& each : cases) {
    auto answer = post(each.body);
    EXPECT_EQ(answer.status, each.status) << each.body;
    EXPECT_EQ(answer.body, each.reply) << each.body;
    if (each.status == 202) {
      EXPECT_EQ(answer.header("Content-Type"), "<none>");
    }
  }
  // Text after a complete value is a parse error, whereas the trailing space and newline after the
  // ping above are accepted. Only the code and the start of the message are checked, since the
  // rest is the parser's own wording.
  for (const std::string body : {"{} x", ""}) {
    auto answer = post(body);
    EXPECT_EQ(answer.status, 400u) << body;
    EXPECT_EQ(json::parse(answer.body).at("error").at("code"), -32700) << answer.body;
    EXPECT_TRUE(json::parse(answer.body)
                    .at("error")
                    .at("message")
                    .as_string()
                    .starts_with("Parse error: "));
  }
}

TEST_F(ServerFixture, InitializeNegotiatesAndSessionsEnd) {
  // `params` is pasted in as raw JSON, so the text null below gives a null value and not a string.
  auto init = [&](std::string params) {
    return post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}");
  };
  auto first = init(R"({"protocolVersion":"2024-11-05"})");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"lanx",)"
            R"("title":"Lanternix","version":"9.9.9"},"instructions":)" +
                base::to_json_text(json::value(server_instructions)) + "}}");
  // The body above is compared with the same constant the server uses, so a changed text would
  // pass there. The fixed length makes such a change show up here.
  EXPECT_EQ(server_instructions.size(), 343u);
  const auto id = first.header("mcp-session-id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // An unsupported version, a version given as a number and null params all fall back to
  // 2025-06-18, while the supported 2024-11-05 was given back as asked. Each initialize opens a
  // session with a new id.
  for (const std::string params :
       {R"({"protocolVersion":"2025-01-01"})", R"({"protocolVersion":20250618})", "null"}) {
    auto other = init(params);
    EXPECT_EQ(json::parse(other.body).at("result").at("protocolVersion"), "2025-06-18");
    EXPECT_NE(other.header("mcp-session-id"), id);
  }
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  auto listed = post(list, {{"mcp-session-id", id}});
  EXPECT_EQ(listed.status, 200u);
  // The session id is handed out by initialize only; a later answer does not repeat it.
  EXPECT_EQ(listed.header("mcp-session-id"), "<none>");

  auto deleted =
      send(server->port(),
           Sent{"DELETE", "/mcp", "", {{"Authorization", "Bearer good"}, {"mcp-session-id", id}}});
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, "");
  // The refusal carries a null id although the request's id is 2, as the session is turned away
  // before the message is answered.
  auto ended = post(list, {{"mcp-session-id", id}});
  EXPECT_EQ(ended.status, 404u);
  EXPECT_EQ(ended.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session ended"}})");
  // The gate still comes first.
  auto no_token = send(server->port(), Sent{"POST", "/mcp", list, {{"mcp-session-id", id}}});
  EXPECT_EQ(no_token.status, 401u);
  // An id never issued is served.
  EXPECT_EQ(post(list, {{"mcp-session-id", std::string(32, 'a')}}).status, 200u);
}

// A session belongs to the token that opened it: another one can neither use it nor end it.
TEST_F(ServerFixture, ASessionIsUsedAndEndedOnlyByItsOwnToken) {
  auto opened = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  const auto id = opened.header("mcp-session-id");
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // A stranger to the session reads "Session not found" even while it is live; "Session ended" is
  // what the owner gets after ending it.
  const std::string not_found =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})";
  // Sends with the valid token "second", so a refusal here comes from the session check and not
  // from authentication. The DELETE goes without a body.
  auto as_other = [&](const std::string& method) {
    return send(server->port(), Sent{method,
                                     "/mcp",
                                     method == "POST" ? list : "",
                                     {{"Authorization", "Bearer second"}, {"mcp-session-id", id}}});
  };
  for (const std::string method : {"POST", "DELETE"}) {
    auto refused = as_other(method);
    EXPECT_EQ(refused.status, 404u) << method;
    EXPECT_EQ(refused.body, not_found) << method;
  }
  // Run after the other token's DELETE, this shows that the refused request also left the session
  // as it was.
  EXPECT_EQ(post(list, {{"mcp-session-id", id}}).status, 200u) << "the other token ended nothing";
  auto ended =
      send(server->port(),
           Sent{"DELETE", "/mcp", "", {{"Authorization", "Bearer good"}, {"mcp-session-id", id}}});
  EXPECT_EQ(ended.status, 200u);
  EXPECT_EQ(post(list, {{"mcp-session-id", id}}).status, 404u);
}

TEST_F(ServerFixture, RefusalsCarryTheirChallenge) {
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  // No token is sent, so the challenge for /mcp names the realm and no error.
  auto root = send(server->port(), Sent{"POST", "/mcp", list});
  EXPECT_EQ(root.status, 401u);
  EXPECT_EQ(root.header("WWW-Authenticate"), R"(Bearer realm="lanternix")");
  EXPECT_EQ(root.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":)"
                       R"("Unauthorized: missing or invalid Lanternix token"}})");
  auto personal =
      send(server->port(), Sent{"POST",
                                "/mcp/personal",
                                list,
                                {{"Host", "localhost:7466"}, {"Authorization", "bearer  other "}}});
  // The metadata address is built from the Host the client sent, localhost:7466, and not from the
  // port the server really listens on. The lower-case scheme and the extra spaces still yield a
  // token, which is why the challenge ends in invalid_token.
  EXPECT_EQ(personal.status, 401u);
  EXPECT_EQ(
      personal.header("WWW-Authenticate"),
      R"(Bearer resource_metadata="http://localhost:7466/.well-known/oauth-protected-resource/mcp/personal", scope="lanternix:read lanternix:write", error="invalid_token")");
}

TEST_F(ServerFixture, LongCallsSwitchToAnEventStreamWithKeepalives) {
  ServerConfig config;
  // A call of 2500 ms passes the switch at 1000 ms with 1500 ms left, which is more than one
  // keepalive interval of 400 ms, so a keepalive precedes the result. The call of 1 ms ends long
  // before the switch and stays JSON.
  config.sse_wait = std::chrono::milliseconds(1000);
  config.keepalive = std::chrono::milliseconds(400);
  start(config);
  // The stream is chosen although its weight is q=0: the media type's presence is enough.
  const std::vector<std::pair<std::string, std::string>> accept = {
      {"Accept", "application/json, text/event-stream;q=0"}};
  auto call = [](int ms) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"ms":)" +
           std::to_string(ms) + "}}}";
  };
  auto quick = post(call(1), accept);
  EXPECT_EQ(quick.header("Content-Type"), "application/json");
  auto slow = post(call(2500), accept);
  EXPECT_EQ(slow.status, 200u);
  EXPECT_EQ(slow.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(slow.header("Cache-Control"), "no-cache");
  EXPECT_TRUE(slow.body.starts_with(": keepalive\n\n")) << slow.body;
  const std::string last =
      "event: message\ndata: "
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"slept\":true}"}],"isError":false,"structuredContent":{"slept":true}}})"
      "\n\n";
  // Only the beginning and the end of the stream are checked, because the number of keepalives
  // between them depends on timing.
  EXPECT_TRUE(slow.body.ends_with(last)) << slow.body;
  // Without an accepted stream the answer waits and comes as JSON; upper case does not count.
  auto plain = post(call(500), {{"Accept", "TEXT/EVENT-STREAM"}});
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
}

// A single call's answer goes out as the tool writes it, in a chunked body that is byte for byte
// the reply written whole; a failure after the first pieces ends it as an error result. A batch
// waits for its members' whole replies.
TEST_F(ServerFixture, AnAnswerWrittenInPiecesGoesOutAsItIsWritten) {
  const std::string answer_text = R"({"rows":[1,2,"\"three\""]})";
  const std::string head = R"({"jsonrpc":"2.0","id":3,"result":)";
  // The expected reply is built from the complete text in one go, so the comparison below holds
  // the piecewise path to the same bytes. `head` carries the id 3 that the request uses.
  const std::string whole = tool_call_result_text(ObjectText{answer_text}, false, head);
  const auto call = [](bool fail) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{{"name":"pieces","arguments":{{"fail":{}}}}}}})",
        fail);
  };
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
    bool chunked;
  };
  // The text item keeps what went out before the failure.
  const std::string failed_text =
      base::to_json_text(json::value(answer_text.substr(0, answer_text.size() - 2)));
  const std::vector<Case> cases = {
      {call(false), {}, whole, true},
      {call(false), {{"Accept", "application/json, text/event-stream"}}, whole, true},
      {call(true),
       {},
       head + R"({"content":[{"type":"text","text":)" + failed_text +
           R"(}],"isError":true,"structuredContent":{"error":{"code":"engine","message":"row 4 failed"}}}})",
       true},
      {"[" + call(false) + "]", {}, "[" + whole + "]", false},
  };
  // The case that accepts an event stream still gets JSON, because three pauses of 50 ms stay far
  // below the default sse_wait of 20 seconds.
  for (const auto& each : cases) {
    const auto answer = post(each.body, each.headers);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, each.expected);
    if (each.chunked) {
      EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
      // Each of the three pieces is expected to leave in a chunk of its own at least; fewer would
      // mean that the server had gathered them. The closing parts may add more.
      EXPECT_GE(answer.chunks, 3u) << each.body;
    } else {
      EXPECT_EQ(answer.chunks, 0u) << each.body;
    }
    EXPECT_NO_THROW((void)json::parse(answer.body)) << answer.body;
  }
}

TEST_F(ServerFixture, StoppingClosesTheListenerAndIdleConnectionsButFinishesCalls) {
  const std::uint16_t port = server->port();
  // An idle kept-alive connection, and a call still running when the stop comes.
  boost::asio::io_context io;
  boost::beast::tcp_stream idle(io);
  idle.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Cleared before the call starts, so that a count of 1 below can only come from this call.
  slow_calls = 0;
  // `post` blocks until the answer is there, so it runs on its own thread and leaves this one free
  // to stop the server meanwhile.
  auto running = std::async(std::launch::async, [&] {
    return post(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":300}}})");
  });
  // Stopping before the tool was entered would test something else, so this waits until the call
  // is counted, for at most 2000 times 5 ms, or about 10 seconds.
  for (int i = 0; i < 2000 && slow_calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(slow_calls.load(), 1);
  // The coroutine runs on the pool while this thread blocks on the future. Blocking a pool thread
  // this way would take one of the two threads the server needs to finish.
  asio::co_spawn(pool, server->stop_and_wait(std::chrono::seconds(10)), asio::use_future).get();
  EXPECT_FALSE(lanternix::testing::port_accepts(port));
  EXPECT_EQ(running.get().status, 200u);
  char byte = 0;
  boost::system::error_code error;
  // stop_and_wait has already waited for the connections to close, so this read should end at
  // once. The expected eof stands for an orderly close, as opposed to a reset.
  idle.socket().read_some(asio::buffer(&byte, 1), error);
  EXPECT_EQ(error, asio::error::eof);
}

// A batch's members take one slot each among the running calls: never more at once than the
// server lets run, and every member is answered in its place.
TEST_F(ServerFixture, ABatchRunsUnderTheCallBound) {
  ServerConfig config;
  config.max_calls = 2;
  start(config);
  // The highest count from an earlier test would otherwise be kept, since the loop in invoke_tool
  // only raises it.
  slow_most = 0;
  std::string batch = "[";
  for (int i = 1; i <= 6; ++i) {
    // Builds the ids 1 to 6, with a comma before each member but the first.
    batch += fmt::format(
        R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"slow","arguments":{{"ms":50}}}}}})",
        i > 1 ? "," : "", i);
  }
  batch += "]";
  auto answer = post(batch);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto replies = json::parse(answer.body).as_array();
  ASSERT_EQ(replies.size(), 6u);
  // Replies stand in the order of the requests, so index 0 holds id 1, whichever call finished
  // first.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].at("id"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(replies[i].at("result").at("structuredContent").at("slept"), true);
  }
  // More than 2 would break the bound, and fewer would mean that the members ran one after
  // another; with six calls of 50 ms there is time for two to overlap.
  EXPECT_EQ(slow_most.load(), 2);
}

// The limits of a request that arrives too slowly: headers that stop coming close the connection
// after the header limit (not the idle one), and a body that stops coming is answered with the
// body's 400.
TEST_F(ServerFixture, SlowHeadersAreClosedAndASlowBodyIsAnswered) {
  namespace http = boost::beast::http;
  ServerConfig config;
  config.header_timeout = std::chrono::milliseconds(200);
  config.read_timeout = std::chrono::milliseconds(300);
  // With an hour here, a connection closed during this test cannot have been closed by the idle
  // limit.
  config.idle_timeout = std::chrono::hours(1);
  start(config);
  struct Case {
    std::string name;
    std::string sent;   // and then nothing more
    std::string answer; // the start of what comes back before the connection closes
  };
  // The first case has not sent a byte, so it relies on the header limit counting from the
  // connection's start. The last one declares 100 bytes and sends 10, which passes the header
  // limit and runs into the read limit.
  const std::vector<Case> cases = {
      {"nothing at all", "", ""},
      {"half the headers", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"a tenth of the body",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer good\r\n"
       "Content-Length: 100\r\n\r\n0123456789",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    asio::write(stream.socket(), asio::buffer(each.sent));
    // Whatever comes until the server closes; a client-side limit only keeps a failing run short.
    stream.expires_after(std::chrono::seconds(20));
    std::string received;
    boost::system::error_code error;
    char chunk[4096];
    // Reads until the server closes. A failing read may still follow earlier data, so each part is
    // appended before the error is looked at; on failure `got` is 0.
    while (!error) {
      const auto got = stream.read_some(asio::buffer(chunk), error);
      received.append(chunk, got);
    }
    // Anything but eof, a reset for instance, would mean that the connection did not end in an
    // orderly way after the answer.
    EXPECT_EQ(error, asio::error::eof) << error.message();
    EXPECT_TRUE(received.starts_with(each.answer)) << received;
    // The 300 ms in the expected message is this test's read_timeout, so the two must be changed
    // together.
    if (!each.answer.empty()) {
      EXPECT_NE(received.find("Failed to buffer the request body: the body did not arrive within "
                              "300 ms"),
                std::string::npos)
          << received;
    }
  }
}

// Hundreds of connections that send nothing, or only part of their headers, and kept-alive ones
// waiting for their next request, never lock a normal client out: at the cap a waiting connection
// makes room.
TEST_F(ServerFixture, SixHundredIdleConnectionsLeaveRoomForANormalClient) {
  // Client and server share this process, so a connection can take two descriptors, up to 1200 for
  // 600 of them. The soft limit is raised towards 4096 as far as the hard limit allows and is not
  // lowered: a soft limit of 1024 under a large hard one becomes 4096.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 1400u) << "too few file descriptors for the test";
  // The default cap of 512 connections lies below the 600 opened here, so the later ones arrive
  // when the server is full.
  start(ServerConfig{}); // the shipped limits
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::beast::tcp_stream>> idle;
  const std::string partial = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz";
  // The remainder picks the kind of connection, 200 of each: 0 sends nothing, 1 stops in the
  // middle of a header's name, 2 completes one request and then stays idle.
  for (int i = 0; i < 600; ++i) {
    auto stream = std::make_unique<boost::beast::tcp_stream>(io);
    stream->connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
    if (i % 3 == 1) {
      // The server may already have closed this connection to make room, so a failed write is
      // expected and no error of the test.
      boost::system::error_code ignored;
      asio::write(stream->socket(), asio::buffer(partial), ignored);
    } else if (i % 3 == 2) {
      // One whole request, its answer read, then the connection kept open.
      http::request<http::string_body> ping{http::verb::post, "/mcp", 11};
      ping.set(http::field::host, "127.0.0.1");
      ping.set(http::field::authorization, "Bearer good");
      ping.body() = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
      ping.prepare_payload();
      boost::system::error_code error;
      http::write(*stream, ping, error);
      boost::beast::flat_buffer buffer;
      http::response<http::string_body> answer;
      if (!error) {
        http::read(*stream, buffer, answer, error);
      }
    }
    // Keeping the streams in the vector holds their client ends open during the calls below;
    // letting them go would close them and free the places the test wants taken.
    idle.push_back(std::move(stream));
  }
  // A normal client's calls, each answered within a second.
  for (int call = 0; call < 5; ++call) {
    // Each call opens a new connection and so has to win a place at the full cap again. It runs on
    // another thread so that the wait can be limited to a second.
    auto answered = std::async(std::launch::async, [&] {
      return post(
          R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"n":1}}})");
    });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(1)), std::future_status::ready) << call;
    const auto answer = answered.get();
    EXPECT_EQ(answer.status, 200u) << call;
    EXPECT_NE(answer.body.find(R"("structuredContent":{"n":1})"), std::string::npos) << answer.body;
  }
}

// Polls `done` until it holds, for at most about 20 seconds; no timing is asserted.
template <typename Done> bool eventually(Done done) {
  // The condition is asked once more after the loop, so `done` has to be repeatable and free of
  // side effects.
  for (int i = 0; i < 4000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST_F(ServerFixture, ACallWhoseClientLeavesIsAborted) {
  struct Case {
    const char* name;
    const char* accept;
    std::chrono::milliseconds sse_wait;
    const char* token = "good";
  };
  // A wait of one minute keeps the server from switching to a stream before the client leaves,
  // while 10 ms makes it switch almost at once. The last case replaces the default token, so that
  // the request is held in authentication instead of in the tool.
  const Case cases[] = {
      {"plain JSON answer", "application/json", std::chrono::minutes(1)},
      {"before the switch to a stream", "application/json, text/event-stream",
       std::chrono::minutes(1)},
      {"during the event stream", "application/json, text/event-stream",
       std::chrono::milliseconds(10)},
      {"while the gate holds the request", "application/json, text/event-stream",
       std::chrono::milliseconds(10), "held"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ServerConfig config;
    config.sse_wait = each.sse_wait;
    // With an hour between keepalives, a failing keepalive write cannot be what tells the server
    // that the client has gone; it has to notice the closed connection itself.
    config.keepalive = std::chrono::hours(1);
    start(config);
    hang_started = 0;
    hang_ended = 0;
    {
      boost::asio::io_context io;
      boost::beast::tcp_stream stream(io);
      stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
      namespace http = boost::beast::http;
      http::request<http::string_body> request{http::verb::post, "/mcp", 11};
      request.set(http::field::host, "127.0.0.1:" + std::to_string(server->port()));
      request.set(http::field::authorization, std::string("Bearer ") + each.token);
      request.set(http::field::accept, each.accept);
      request.body() =
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang","arguments":{}}})";
      request.prepare_payload();
      http::write(stream, request);
      // Leaving earlier could close the connection before the tool or the gate was reached, and
      // then there would be no wait to abort.
      ASSERT_TRUE(eventually([] { return hang_started.load() == 1; }));
      // The held request is left out, as no answer has begun while the gate is still waiting.
      if (each.sse_wait < std::chrono::seconds(1) && each.token == std::string_view("good")) {
        // The stream's head has gone out before the client leaves.
        boost::beast::flat_buffer buffer;
        http::response_parser<http::empty_body> head;
        // Reads the header alone; a read of the whole answer would block, because the stream stays
        // open as long as the tool hangs.
        http::read_header(stream, buffer, head);
        EXPECT_EQ(head.get()[http::field::content_type], "text/event-stream");
      }
      // Shows that the wait was still running while the client was connected, so that the end seen
      // below follows from its leaving.
      EXPECT_EQ(hang_ended.load(), 0);
    } // the client closes its connection
    // The wait itself lasts an hour, so an end within about 20 seconds can only come from an
    // abort.
    EXPECT_TRUE(eventually([] { return hang_ended.load() == 1; }));
    // The server goes on serving.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 200u);
  }
}

// A client that reuses its connection is never taken for one that left: neither when it sends its
// next request before the answer (pipelined), nor over many quick calls in a row.
TEST_F(ServerFixture, AKeptAliveClientIsNotTakenForGone) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
  auto request = [&](const std::string& body) {
    http::request<http::string_body> sent{http::verb::post, "/mcp", 11};
    sent.set(http::field::host, "127.0.0.1");
    sent.set(http::field::authorization, "Bearer good");
    sent.set(http::field::accept, "application/json, text/event-stream");
    sent.body() = body;
    sent.prepare_payload();
    return sent;
  };
  // Shared by the reads on this connection: a read may take in the beginning of the next answer,
  // and with a new buffer each time those bytes would be lost.
  boost::beast::flat_buffer buffer;
  auto read = [&] {
    http::response<http::string_body> answer;
    boost::system::error_code error;
    http::read(stream, buffer, answer, error);
    EXPECT_FALSE(error) << error.message();
    return answer;
  };
  // The exchange uses blocking reads without a time limit, so it runs on its own thread and the
  // test's thread watches the clock.
  auto exchanges = std::async(std::launch::async, [&] {
    slow_calls = 0;
    auto slow = request(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":300}}})");
    auto ping = request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    http::write(stream, slow);
    // The ping must reach the server while the slow call is running. Sent before that, it would
    // not show that early bytes from the client are told apart from its leaving.
    ASSERT_TRUE(eventually([] { return slow_calls.load() == 1; }));
    http::write(stream, ping); // while the slow call runs
    // Answers come in the order of the requests: the slow call first, although the ping could have
    // been answered sooner.
    auto first = read();
    EXPECT_EQ(first.result_int(), 200u);
    EXPECT_NE(first.body().find(R"("slept":true)"), std::string::npos) << first.body();
    auto second = read();
    EXPECT_EQ(second.body(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

    auto echo = request(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
    // Repeats the moment between an answer and the next request 2000 times on one connection,
    // where a client wrongly taken for gone would show up as a failed read or write.
    for (int i = 0; i < 2000; ++i) {
      http::write(stream, echo);
      auto answer = read();
      ASSERT_EQ(answer.result_int(), 200u) << "call " << i;
    }
  });
  if (exchanges.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the server stopped answering a kept-alive connection";
    ::shutdown(stream.socket().native_handle(), SHUT_RDWR); // lets the client's read end
  }
  // Joins the other thread before the stream and buffer it uses go out of scope, and rethrows here
  // what a failed write threw there.
  exchanges.get();
}

// In the table an empty refusal means admitted, and each row sets either the host or the origin,
// so a missing one must pass by itself.
TEST(Admission, HostsOriginsAndTokens) {
  struct Case {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> refusal;
  };
  const std::optional<std::string_view> none;
  // IPv6 loopback counts only in brackets. An origin's port may be empty or written "+80", but
  // 99999 is above 65535, and "abc" or a lone "+" holds no number, so these are refused.
  const std::vector<Case> cases = {
      {"localhost:7466", none, none},
      {"LOCALHOST", none, none},
      {"127.0.0.1:80", none, none},
      {"[::1]:7466", none, none},
      {"127.0.0.2", none, "host not allowed"},
      {"0.0.0.0", none, "host not allowed"},
      {"localhost.", none, "host not allowed"},
      {"::1", none, "host not allowed"},
      {"example.com", none, "host not allowed"},
      {none, "http://localhost:3000", none},
      {none, "HTTPS://127.0.0.1", none},
      {none, "http://[::1]", none},
      {none, "http://localhost:", none},
      {none, "http://localhost:+80", none},
      {none, "null", "origin not allowed"},
      {none, "file://localhost", "origin not allowed"},
      {none, "http://user@localhost", "origin not allowed"},
      {none, "http://localhost:99999", "origin not allowed"},
      {none, "http://localhost:abc", "origin not allowed"},
      {none, "http://localhost:+", "origin not allowed"},
      {none, "http://evil.example", "origin not allowed"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(host_origin_refusal(each.host, each.origin), each.refusal)
        << each.host.value_or("-") << " " << each.origin.value_or("-");
  }
  // The scheme is matched without regard to case, and spaces around the token are dropped. A tab
  // does not separate scheme and token, and a scheme with nothing after it gives no token.
  EXPECT_EQ(bearer_token("Bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("bearer x"), "x");
  EXPECT_EQ(bearer_token("Bearer"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer\tabc"), std::nullopt);
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
  EXPECT_EQ(request_context(std::nullopt, 7466, "/mcp").base_url, "http://127.0.0.1:7466");
}

TEST(Sessions, EndedIdsStayRefusedUntilTrimmed) {
  // The registry keeps three entries, live and ended ones counted together. An id that was never
  // issued takes a place too once it is marked as ended.
  SessionRegistry registry(3);
  registry.mark_session_ended("never-issued", "k");
  EXPECT_TRUE(registry.session_ended("never-issued"));
  auto a = registry.new_session("k");
  EXPECT_FALSE(registry.session_ended(a));
  registry.new_session("k");
  EXPECT_TRUE(registry.session_ended("never-issued"));
  // The entries so far are never-issued, a and the second session. This fourth one pushes out the
  // oldest, so never-issued is forgotten and no longer counts as ended.
  registry.new_session("k");
  EXPECT_FALSE(registry.session_ended("never-issued"));
  EXPECT_EQ(registry.size(), 3u);
  // Ending made-up ids cannot make the registry grow: each new mark drops the oldest entry, the
  // size stays at 3 and the latest mark is still known.
  for (int i = 0; i < 10; ++i) {
    registry.mark_session_ended("made-up-" + std::to_string(i), "k");
  }
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_TRUE(registry.session_ended("made-up-9"));
}

} // namespace
} // namespace lanternix::mcp::test
