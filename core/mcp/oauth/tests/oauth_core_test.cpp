/*
 * Posts bearer tokens to the core's own MCP server and checks which are let through, how a client
 * is held for the user's consent, and how signing keys and ended grants are cached. The fixture
 * points the core at a test issuer, stores a signed-in account and replaces the core's monotonic
 * clock, so a test moves time by setting offset. A typical test mints a token, posts it on another
 * thread, waits for the consent request and answers it through the core's calls. A held post
 * returns after an answer or when consent_hold runs out, so it must already be running before the
 * test can answer it.
 */
#include "base/async/blocking.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/oauth/access_token.hpp"
#include "core/mcp/oauth/ended_grants.hpp"
#include "core/mcp/oauth/key_cache.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/mcp/oauth/tests/standin_site.hpp"
#include "core/mcp/routes.hpp"
#include "core/store/secrets.hpp"
#include "core/tests/core_fixture.hpp"
#include "mcp/tests/http_client.hpp"
#include "testing/peers/oauth_issuer.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <future>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using mcp::test::Sent;
using namespace std::chrono_literals;

struct OAuthCore : CoreFixture {
  OAuthCore() {
    // Has to be set for the overrides below to count: without it runtime_file_path ignores
    // LANTERNIX_RUNTIME_FILE and falls back to a path under HOME, outside the test's folder.
    setenv("LANTERNIX_ALLOW_ENV", "1", 1);
    setenv("LANTERNIX_RUNTIME_FILE", (dir.path() / "run" / "runtime.json").c_str(), 1);
    setenv("LANTERNIX_SITE", site.base_url().c_str(), 1);
    // The issuer the core expects must equal the "iss" that claims() writes, so both come from
    // site.base_url().
    setenv("LANTERNIX_OAUTH_ISSUER", site.base_url().c_str(), 1);
    // The tests compare whole messages, which depend on the language.
    set_language_english(true);
    port = mcp_lease.port();
    set_oauth_site(*core, std::make_shared<StandInSite>(site.port()));
    // Time stands still unless a test sets offset, so the fetch limits can be checked to the
    // second without sleeping.
    core->oauth.clock = [this] { return start + std::chrono::seconds(offset.load()); };
    EXPECT_TRUE(secret_write(core->store, core->vault_key.bytes(), "account",
                             R"({"token":"t","name":"Ann","email":"ann@x","user_id":"u1"})"));
    EXPECT_NE(call("mcp.configure", fmt::format(R"({{"port":{}}})", port)).find("result"),
              std::string::npos);
  }
  ~OAuthCore() override {
    // The wait comes first because the clock lambda points into this fixture and the server uses
    // site: both must outlive the running server, and the members are destroyed after this body.
    asio::co_spawn(pool, stop_mcp_servers(core), asio::use_future).get();
    for (const char* name : {"LANTERNIX_RUNTIME_FILE", "LANTERNIX_SITE", "LANTERNIX_OAUTH_ISSUER",
                             "LANTERNIX_ALLOW_ENV"}) {
      unsetenv(name);
    }
  }

  // A claim set the server accepts for the Personal address. "aud" names this very port and path,
  // "sub" is the user_id of the stored account, and the times come from the real clock, not from
  // offset, giving ten minutes of validity.
  json::object claims() const {
    const std::int64_t now = unix_now();
    return json::object{{"iss", site.base_url()},
                        {"sub", "u1"},
                        {"aud", fmt::format("http://127.0.0.1:{}/mcp/personal", port)},
                        {"team", "personal"},
                        {"scope", "lanternix:read lanternix:write"},
                        {"client_id", "https://app.example/callback"},
                        {"grant_id", "g-1"},
                        {"iat", now},
                        {"exp", now + 600}};
  }
  std::string token() const { return site.mint(claims()); }

  mcp::test::Answer post(const std::string& token) {
    return mcp::test::send(port, Sent{"POST",
                                      "/mcp/personal",
                                      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                                      {{"Authorization", "Bearer " + token}}});
  }
  // Needed wherever the post is held, since the test's own thread has to answer it. Keep the
  // returned future: one made by std::async blocks in its destructor until the post is done, so
  // dropping it would turn this into a plain post.
  std::future<mcp::test::Answer> post_later(const std::string& token) {
    return std::async(std::launch::async, [this, token] { return post(token); });
  }
  // Folds status and message into one comparable text, such as "403 The token doesn't carry a
  // Lanternix scope". A 200 gives just "200", as its body has no error member to read.
  static std::string refusal(const mcp::test::Answer& answer) {
    if (answer.status == 200) {
      return "200";
    }
    return fmt::format("{} {}", answer.status,
                       std::string(json::parse(answer.body).at("error").at("message").as_string()));
  }

  // An error answer fails the test without ending it and yields null; use call() where the error
  // itself is expected.
  json::value result(const std::string& method, const std::string& params = "{}") {
    auto answer = json::parse(call(method, params));
    EXPECT_TRUE(answer.as_object().contains("result")) << method << " " << answer;
    return answer.as_object().contains("result") ? answer.at("result") : json::value();
  }
  // The pending requests once `count` are there.
  json::array pending(std::size_t count) {
    // Polls for about five seconds, because a request appears some time after the post that causes
    // it. More than `count` also ends the wait, so callers check the exact size themselves.
    for (int tries = 0; tries < 500; ++tries) {
      auto listed = result("mcp.consent.pending");
      if (listed.as_array().size() >= count) {
        return listed.as_array();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no consent request came";
    return {};
  }
  // Answers the oldest listed entry and returns the raw reply. A client must already be held or
  // about to be, otherwise pending() gives up and at(0) throws on its empty array.
  std::string answer_first(bool allow) {
    auto requests = pending(1);
    return call("mcp.consent.answer",
                fmt::format(R"({{"id":{},"allow":{}}})",
                            json_quoted(requests.at(0).at("id").as_string()), allow));
  }
  // Runs the coroutine on the pool and blocks this thread for the result; an exception thrown
  // inside comes out of get().
  std::vector<Jwk> keys(bool force) {
    return asio::co_spawn(pool, signing_keys(*core, force), asio::use_future).get();
  }
  std::size_t events_named(std::string_view name) const {
    auto names = sink->names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }

  lanternix::testing::OAuthIssuer site;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Atomic because the test's thread sets it while server threads read the clock.
  std::atomic<int> offset{0}; // seconds on the core's monotonic clock
};

TEST_F(OAuthCore, TheKeySetIsFetchedOnceAMinuteAtMostAndKeptThroughOutages) {
  for (int i = 0; i < 50; ++i) {
    // The last pass is at 49 * 6 = 294 s, still served by the fetch made at 0 s.
    offset = i * 6; // 50 requests spread over 300 s
    ASSERT_EQ(keys(false).size(), 1u);
  }
  EXPECT_EQ(site.key_set_fetches(), 1u);
  const std::string stored_copy = kv_text(core->store, "oauth_jwks").value_or("");
  EXPECT_EQ(json::parse(stored_copy), json::value(json::array{site.public_jwk("k1")}));
  EXPECT_TRUE(stored_copy.starts_with(R"([{"kid":"k1","kty":"EC","crv":"P-256","x":")"))
      << stored_copy;
  offset = 301; // stale, and more than a minute since the fetch
  keys(false);
  EXPECT_EQ(site.key_set_fetches(), 2u);
  // 331 - 301 = 30 s since the second fetch, so even force gives the cached set.
  offset = 331;
  keys(true);
  EXPECT_EQ(site.key_set_fetches(), 2u) << "a forced call 30 s after a fetch waits";

  // A set without usable keys keeps the known ones.
  site.set_key_set(lanternix::testing::IssuerReply{
      200, R"({"keys":[{"kid":"r1","kty":"RSA","n":"AQAB","e":"AQAB"}]})"});
  // 362 - 301 = 61 s, so the forced fetch goes out and the count rises to 3. Its reply holds just
  // an RSA key, and the one EC key known before is what comes back.
  offset = 362;
  EXPECT_EQ(keys(true).size(), 1u);
  EXPECT_EQ(site.key_set_fetches(), 3u);

  // With the site down and memory empty (a new start), the stored copy still verifies.
  const std::string minted = token();
  site.stop();
  {
    // The server's threads share the cached keys, so they are cleared under their mutex.
    std::unique_lock lock(core->oauth.keys_mutex);
    core->oauth.keys.reset();
  }
  // 61 s after the last fetch, so the minute limit is not what stops a new one; the site being
  // down is.
  offset = 423;
  auto stored = keys(false);
  ASSERT_EQ(stored.size(), 1u);
  // Called directly with the keys just returned, so the outcome rests on the stored copy. The
  // origin and path passed here join to the "aud" in claims().
  auto checked = verify_access_token(
      minted, stored, {"/mcp/personal", fmt::format("http://127.0.0.1:{}", port), port},
      {McpRoute::Kind::personal, {}}, oauth_issuer(), unix_now());
  EXPECT_TRUE(std::holds_alternative<json::object>(checked));
}

TEST_F(OAuthCore, AnUnknownKeyIdForcesOneFetchThenIsRefused) {
  keys(false);
  // The set fetched at 0 s is still fresh at 61 s, but the minute has passed, so the unknown "k9"
  // may force a second fetch. The next posts come at the same clock time and must not cause a
  // third.
  offset = 61;
  auto stranger = site.mint(claims(), json::object{{"alg", "ES256"}, {"kid", "k9"}});
  const std::string refused = "401 The token's signing key isn't one of Solvance's";
  EXPECT_EQ(refusal(post(stranger)), refused);
  EXPECT_EQ(site.key_set_fetches(), 2u);
  EXPECT_EQ(refusal(post(stranger)), refused);
  EXPECT_EQ(site.key_set_fetches(), 2u);
  EXPECT_EQ(
      post(stranger).header("WWW-Authenticate"),
      fmt::format(
          R"(Bearer resource_metadata="http://127.0.0.1:{}/.well-known/oauth-protected-resource/mcp/personal", scope="lanternix:read lanternix:write", error="invalid_token")",
          port));
  // A scope refusal carries no challenge.
  auto admin = claims();
  // The key and signature are good here, so the refusal comes from the scope check and is a 403
  // instead of a 401.
  admin["scope"] = "lanternix:admin";
  auto answer = post(site.mint(admin));
  EXPECT_EQ(refusal(answer), "403 The token doesn't carry a Lanternix scope");
  EXPECT_EQ(answer.header("WWW-Authenticate"), "<none>");
}

TEST_F(OAuthCore, AClientIsHeldUntilTheUserAllowsIt) {
  // The id matches the token's grant_id, which is how the app gets its name and install. With no
  // such entry the host of client_id is shown, as "app.example" in the denial test.
  site.set_grants(json::array{json::object{
      {"id", "g-1"}, {"app", json::object{{"name", "Test App"}}}, {"install", "laptop"}}});
  auto first = post_later(token());
  // Waits until the first post is registered, so that the second one finds a request to join.
  auto requests = pending(1);
  auto second = post_later(token()); // joins the same request
  // Time for the second post to arrive; had it opened a request of its own, two would now be
  // listed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pending(1).size(), 1u);
  const auto& request = requests.at(0);
  EXPECT_EQ(request.at("clientName"), "Test App (laptop)");
  EXPECT_EQ(request.at("workspace"),
            json::parse(R"({"id":"personal:u1","name":"Personal","kind":"personal"})"));
  EXPECT_EQ(request.at("email"), "ann@x");
  EXPECT_EQ(events_named("mcp.consent"), 1u);
  {
    std::lock_guard lock(desktop->notices_mutex);
    EXPECT_EQ(desktop->notices, std::vector<std::string>{
                                    "Lanternix: an app wants to connect | Test App (laptop) wants "
                                    "to use Personal"});
  }
  // One answer releases both held posts.
  auto view = json::parse(answer_first(true)).at("result");
  EXPECT_EQ(view.at("state"), "allowed");
  EXPECT_FALSE(view.as_object().contains("grantIds"));
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(second.get().status, 200u);
  EXPECT_EQ(post(token()).status, 200u) << "the next connection passes at once";
  EXPECT_EQ(events_named("mcp.consent.resolved"), 1u);

  auto grants = result("mcp.grants");
  ASSERT_EQ(grants.as_array().size(), 1u);
  EXPECT_TRUE(grants.at(0).at("lastUsedAt").is_string());
  // Read from the table, because the view checked above leaves grantIds out. The id comes from the
  // token's grant_id claim.
  auto ids = core->store.query("SELECT json_extract(data, '$.grantIds') FROM mcp_grants",
                               [](const sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_EQ(ids->at(0), R"(["g-1"])");
}

// A client that hangs up while it is held for consent stops waiting; its request stays for the
// user, and after an allow the client's next connection passes at once.
TEST_F(OAuthCore, AHeldClientThatHangsUpLeavesItsRequestPending) {
  {
    namespace http = boost::beast::http;
    asio::io_context io;
    // A bare stream in its own block, since post() waits for the answer and could not hang up
    // early.
    boost::beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> request{http::verb::post, "/mcp/personal", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request.set(http::field::authorization, "Bearer " + token());
    request.body() = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    request.prepare_payload();
    http::write(stream, request);
    // Makes sure the server is holding the request before the block closes the socket.
    ASSERT_EQ(pending(1).size(), 1u);
  } // the client hangs up while held
  // Gives the server time to notice the closed connection before the request is looked for again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pending(1).size(), 1u);
  EXPECT_EQ(events_named("mcp.consent"), 1u);
  auto view = json::parse(answer_first(true)).at("result");
  EXPECT_EQ(view.at("state"), "allowed");
  EXPECT_EQ(post(token()).status, 200u);
}

TEST_F(OAuthCore, DenialsTimeOutsAndEndedGrantsRefuse) {
  // The second passes in real time, as offset is not moved here.
  core->oauth.consent_hold = 1s;
  auto waited = post(token());
  EXPECT_EQ(refusal(waited),
            "403 Waiting for you to allow app.example to use Personal in Lanternix on this "
            "computer — allow it there, then connect again");
  // The request stays; a denial answers the next held connection at once.
  core->oauth.consent_hold = 120s;
  auto held = post_later(token());
  // pending(1) could not tell when this post has arrived, because the request left by the
  // timed-out one already satisfies it.
  std::this_thread::sleep_for(1s); // it joins the request still pending
  const auto requests = pending(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string answer =
      fmt::format(R"({{"id":{},"allow":false}})", json_quoted(requests.at(0).at("id").as_string()));
  EXPECT_NE(call("mcp.consent.answer", answer).find(R"("state":"denied")"), std::string::npos);
  EXPECT_EQ(refusal(held.get()), "403 app.example wasn't allowed to use Personal on this computer");
  // The first answer consumed the request, so the same id is now unknown.
  EXPECT_EQ(call("mcp.consent.answer", answer),
            R"({"error":{"code":"not_found","message":"This request is no longer there"}})");
  // The denial was stored: this post is refused at once with other words, and the event count
  // below shows that no new request was opened.
  EXPECT_EQ(refusal(post(token())),
            "403 app.example was denied Personal on this computer: allow it in Lanternix → "
            "Settings → MCP");
  EXPECT_EQ(events_named("mcp.consent"), 1u);

  // The same token now gets a 401, so an ended grant is reported ahead of the stored denial.
  ASSERT_TRUE(kv_set_text(core->store, "oauth_ended", R"(["g-1"])"));
  EXPECT_EQ(refusal(post(token())), "401 This connection was disconnected on Solvance");
}

TEST_F(OAuthCore, GrantsAreChangedAndRevokedEvenWithTheSiteDown) {
  auto held = post_later(token());
  answer_first(true);
  ASSERT_EQ(held.get().status, 200u);
  const std::string id(result("mcp.grants").at(0).at("id").as_string());
  const std::string quoted = json_quoted(id);

  struct Case {
    std::string params;
    std::string env_ids;
    std::string state;
  };
  // The cases run in order on one grant and each builds on the last. Unknown and non-text ids are
  // dropped, so ["nope",5] becomes []; "all" becomes null. A wrongly cased state or a non-boolean
  // readOnly leaves the old value, which is why the third case still shows null and "allowed".
  const std::vector<Case> cases = {
      {R"("envIds":["nope",5])", "[]", "allowed"},
      {R"("envIds":"all")", "null", "allowed"},
      {R"("state":"DENIED","readOnly":"yes")", "null", "allowed"},
      {R"("state":"denied","readOnly":true)", "null", "denied"},
  };
  for (const auto& each : cases) {
    auto view = result("mcp.grants.update", fmt::format(R"({{"id":{},{}}})", quoted, each.params));
    EXPECT_EQ(base::to_json_text(view.at("envIds")), each.env_ids) << each.params;
    EXPECT_EQ(view.at("state"), json::value(each.state)) << each.params;
  }
  EXPECT_EQ(result("mcp.grants").at(0).at("readOnly"), true);
  EXPECT_EQ(call("mcp.grants.update", R"({"id":"nope"})"),
            R"({"error":{"code":"not_found","message":"No such app"}})");
  EXPECT_EQ(call("mcp.grants.update", "{}"),
            R"({"error":{"code":"bad_request","message":"missing id"}})");

  // Revoking must succeed locally although the issuer can no longer be told.
  site.stop();
  EXPECT_EQ(call("mcp.grants.revoke", fmt::format(R"({{"id":{}}})", quoted)), R"({"result":{}})");
  EXPECT_EQ(result("mcp.grants").as_array().size(), 0u);
  EXPECT_GE(events_named("mcp.grants"), 2u);
}

TEST_F(OAuthCore, RevokingDeletesTheCloudGrants) {
  auto held = post_later(token());
  answer_first(true);
  ASSERT_EQ(held.get().status, 200u);
  const std::string id(result("mcp.grants").at(0).at("id").as_string());
  EXPECT_EQ(call("mcp.grants.revoke", fmt::format(R"({{"id":{}}})", json_quoted(id))),
            R"({"result":{}})");
  // The path ends in the grant_id of the token that was allowed, not in the local grant's id used
  // for the call.
  auto requests = site.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "DELETE /api/oauth/grants/g-1"),
            requests.end());
}

TEST_F(OAuthCore, EndedGrantsAreCheckedEvery240Seconds) {
  auto check = [this] { asio::co_spawn(pool, check_ended_grants(*core), asio::use_future).get(); };
  // Covers a repeated id, an active grant and an entry without an id. What is stored is sorted and
  // without repeats: g-1, g-2.
  site.set_grants(json::parse(R"([{"id":"g-2","active":false},{"id":"g-1","active":false},)"
                              R"({"id":"g-3","active":true},{"id":"g-1","active":false},)"
                              R"({"active":false}])")
                      .as_array());
  check();
  EXPECT_EQ(kv_text(core->store, "oauth_ended"), R"(["g-1","g-2"])");
  site.set_grants({});
  // One second short of the interval, so the issuer's now empty list is not asked for and the old
  // ids stay.
  offset = 239;
  check();
  EXPECT_EQ(kv_text(core->store, "oauth_ended"), R"(["g-1","g-2"])");
  offset = 240;
  check();
  // The new list replaces the stored one instead of being merged into it.
  EXPECT_EQ(kv_text(core->store, "oauth_ended"), "[]");
  auto requests = site.requests();
  // Two requests for three checks: those at 0 s and 240 s.
  EXPECT_EQ(std::count(requests.begin(), requests.end(),
                       "GET /api/oauth/grants?product=lanternix&ended=1"),
            2);
}

} // namespace
} // namespace lanternix::core::test
