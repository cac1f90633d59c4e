// The transport against the stand-in: the response cap, bodies of every content type, the
// headers sent, status checks, deadlines and unreachable servers.
#include "engines/elastic/tests/es_test_util.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using es_test::client_for;
using es_test::error_text;
using es_test::run;
using testing::EsStandIn;
using testing::EsStandInAnswer;

EsStandInAnswer bytes(std::uint64_t count, bool chunked) {
  EsStandInAnswer answer;
  answer.content_type = "application/octet-stream";
  answer.filler = count;
  answer.chunked = chunked;
  return answer;
}

EsStandInAnswer plain(unsigned status, std::string content_type, std::string body) {
  EsStandInAnswer answer;
  answer.status = status;
  answer.content_type = std::move(content_type);
  answer.body = std::move(body);
  return answer;
}

// No status check happens here: a 404 is a value, not an error.
EngineResult<EsResponse> get(const EsClient& client, std::string path) {
  return run(es_send(client, es_call("GET", std::move(path))));
}

// The number is written out here, while the transport derives it from es_response_cap, so a new
// cap needs a new text here.
constexpr const char* cap_text =
    "response larger than 64 MiB; narrow the request (size, _source, filter_path)";

// The cap is inclusive: a body of exactly es_response_cap bytes passes and one byte more is
// refused. Both ways of refusal must end in the same error.
TEST(EsTransport, BodiesUpToSixtyFourMebibytesPass) {
  EsStandIn peer;
  peer.answer("GET", "/exact", bytes(es_response_cap, false));
  peer.answer("GET", "/over", bytes(es_response_cap + 1, false));
  peer.answer("GET", "/over-chunked", bytes(es_response_cap + 1, true));
  const EsClient client = client_for(peer);

  auto exact = get(client, "/exact");
  ASSERT_TRUE(exact.has_value()) << error_text(exact.error());
  EXPECT_EQ(exact->text.size(), es_response_cap);
  EXPECT_EQ(exact->json, std::nullopt);

  // Refused from the announced length, and from the bytes when no length is announced.
  for (const char* path : {"/over", "/over-chunked"}) {
    auto over = get(client, path);
    ASSERT_FALSE(over.has_value()) << path;
    EXPECT_EQ(over.error().kind, EngineErrorKind::Query) << path;
    EXPECT_EQ(over.error().text, cap_text) << path;
  }
  // The client stays usable after a refused body.
  EXPECT_EQ(get(client, "/").value().status, 200);
}

// The content type is only a hint. " [1,2]" is parsed although it is sent as plain text, and "not
// json" sent as JSON is no error: its text is kept and json stays empty.
TEST(EsTransport, BodiesAreJsonByTypeOrByShape) {
  EsStandIn peer;
  peer.answer("GET", "/plain-array", plain(200, "text/plain", " [1,2]"));
  peer.answer("GET", "/broken-json", plain(200, "application/json; charset=UTF-8", "not json"));
  peer.answer("GET", "/text", plain(200, "text/plain", "green open logs"));
  peer.answer("GET", "/latin1", plain(200, "text/plain", "caf\xE9"));
  const EsClient client = client_for(peer);

  EXPECT_EQ(get(client, "/plain-array").value().json, json::parse("[1,2]"));
  auto broken = get(client, "/broken-json");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->text, "not json");
  EXPECT_EQ(broken->json, std::nullopt);
  EXPECT_EQ(get(client, "/text").value().json, std::nullopt);
  // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, which is EF BF BD, so the text can be
  // handled as UTF-8.
  EXPECT_EQ(get(client, "/latin1").value().text, "caf\xEF\xBF\xBD");

  // es_get gives null for a body that is no JSON.
  EXPECT_EQ(run(es_get(client, "/text")).value(), json::value(nullptr));
}

TEST(EsTransport, SendsOnlyItsOwnHeaders) {
  EsStandIn peer;
  const EsClient client = client_for(peer);
  // Drops whatever connecting has sent, so log[0] is the first request made below.
  peer.clear_log();
  ASSERT_TRUE(get(client, "_cat/health").has_value());
  json::value doc = json::parse(R"({"a":1})");
  ASSERT_TRUE(run(es_send(client, es_call("POST", "/logs/_doc/1", doc))).has_value());
  ASSERT_TRUE(
      run(es_send(client,
                  es_call("POST", "/_bulk",
                          NdjsonText{"{\"delete\":{\"_index\":\"logs\",\"_id\":\"1\"}}\n"})))
          .has_value());
  ASSERT_TRUE(run(es_send(client, es_call("POST", "/logs/_refresh"))).has_value());

  const auto log = peer.requests();
  ASSERT_EQ(log.size(), 4u);
  // The path was given without its leading slash; it is added before sending.
  EXPECT_EQ(log[0].target, "/_cat/health");
  // The type follows from the C++ type of the body: json::value gives application/json, NdjsonText
  // gives application/x-ndjson.
  EXPECT_EQ(log[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(log[1].body, R"({"a":1})");
  EXPECT_EQ(log[2].headers.at("content-type"), "application/x-ndjson");
  for (const auto& request : log) {
    EXPECT_EQ(request.headers.at("user-agent"), "Lanternix") << request.target;
    // curl adds Accept by itself unless told not to, so this checks that the removal lines of
    // make_es_http work. Authorization is absent because the client has no credentials.
    EXPECT_FALSE(request.headers.contains("accept")) << request.target;
    EXPECT_FALSE(request.headers.contains("expect")) << request.target;
    EXPECT_FALSE(request.headers.contains("authorization")) << request.target;
  }
  EXPECT_FALSE(log[0].headers.contains("content-type"));
  // A POST without a body must not carry curl's default form type, yet it still announces a length
  // of zero.
  EXPECT_FALSE(log[3].headers.contains("content-type"));
  EXPECT_EQ(log[3].headers.at("content-length"), "0");
}

// Every status of 400 or above fails, whether or not its body holds an "error" member.
TEST(EsTransport, StatusCheck) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<EngineErrorKind> kind; // none: success
    std::string text;
  };
  // The message comes from the most specific source: the root cause before the outer type and
  // reason ("x" and "y" do not appear), then an error string, then the raw body, then the status
  // phrase for an empty body. 401 and 403 are Auth, other failures Query. A 302 passes, as only
  // 400 and above fail.
  const std::vector<Case> cases = {
      {200, "{}", std::nullopt, ""},
      {302, "", std::nullopt, ""},
      {404, R"({"_index":"a","_id":"1","found":false})", EngineErrorKind::Query,
       R"(HTTP 404: {"_index":"a","_id":"1","found":false})"},
      {404,
       R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index [a]"}],"type":"x","reason":"y"},"status":404})",
       EngineErrorKind::Query, "index_not_found_exception: no such index [a] (404)"},
      {404, "", EngineErrorKind::Query, "HTTP 404 Not Found"},
      {500, "[1]", EngineErrorKind::Query, "HTTP 500: [1]"},
      {400, R"({"error":"no handler found for uri [/x] and method [GET]"})", EngineErrorKind::Query,
       "no handler found for uri [/x] and method [GET] (400)"},
      {403, "", EngineErrorKind::Auth, "HTTP 403 Forbidden"},
      {401, R"({"found":true})", EngineErrorKind::Auth, R"(HTTP 401: {"found":true})"},
  };
  for (const auto& c : cases) {
    const EsResponse response =
        es_response(static_cast<std::uint16_t>(c.status), "application/json", c.body);
    const auto checked = es_check_status(response);
    EXPECT_EQ(checked.has_value(), !c.kind.has_value()) << c.status << " " << c.body;
    // A mismatch is already reported above; the guard keeps error() from being read on a success.
    if (c.kind && !checked) {
      EXPECT_EQ(checked.error().kind, *c.kind) << c.body;
      EXPECT_EQ(checked.error().text, c.text) << c.body;
    }
  }
}

TEST(EsTransport, StatusCheckOverTheWire) {
  testing::EsStandInOptions options;
  options.forbidden = {"/secret"};
  EsStandIn peer(options);
  peer.answer("GET", "/missing", plain(404, "", ""));
  const EsClient client = client_for(peer);

  auto missing = get(client, "/missing");
  ASSERT_TRUE(missing.has_value());
  // The same 404 is a plain response through es_send and an error through es_get.
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->text, "");
  auto checked = run(es_get(client, "/missing"));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(error_text(checked.error()), "HTTP 404 Not Found");

  auto forbidden = run(es_get(client, "/secret/_search"));
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().kind, EngineErrorKind::Auth);
  // The leading "authentication failed: " is added by engine_error_text for the Auth kind. The
  // user is empty because no credentials are sent.
  EXPECT_EQ(error_text(forbidden.error()),
            "authentication failed: security_exception: action [/secret/_search] is "
            "unauthorized for user [] (403)");
}

TEST(EsTransport, DeadlineStopsTheWait) {
  EsStandIn peer;
  EsStandInAnswer slow = plain(200, "application/json", "{}");
  slow.delay = std::chrono::milliseconds(3000);
  peer.answer("GET", "/slow", slow);
  const EsClient client = client_for(peer);
  const auto start = std::chrono::steady_clock::now();
  const SteadyTime deadline = start + std::chrono::milliseconds(200);
  auto late = run(es_send(client, es_call("GET", "/slow"), deadline));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, EngineErrorKind::Timeout);
  // The bound is far above the 200 ms deadline, to allow for a slow machine, but below the 3000 ms
  // delay, so waiting for the answer would fail the test. The client's own timeout is 3000 ms as
  // well and cannot be what ends the wait this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(EsTransport, UnreachableServerIsConnect) {
  EsHttpSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(2000);
  auto http = make_es_http(settings);
  ASSERT_TRUE(http.has_value());
  std::uint16_t closed = 0;
  {
    EsStandIn gone;
    closed = gone.port();
  }
  // Built by hand, because connecting in the usual way would already fail before the request under
  // test.
  EsClient client{*http, "http://127.0.0.1:" + std::to_string(closed), 0, false};
  auto refused = get(client, "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Connect);
  // Only the start is compared, since chain_text may append details that vary.
  EXPECT_TRUE(refused.error().text.starts_with("Couldn't connect to server"))
      << refused.error().text;
}

} // namespace
} // namespace lanternix::engines
