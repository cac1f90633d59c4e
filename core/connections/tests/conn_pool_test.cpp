// The connection pool through the dispatcher, against real PostgreSQL and MariaDB servers: one
// connect for concurrent opens, the keys of accounts and databases, the account choice, live
// states and their events, closing, and failed opens.
#include "core/connections/pool.hpp"
#include "core/tests/conn_servers.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/sealing.hpp"
#include "engines/engine.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <future>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

using ConnPoolTest = test::ConnFixture;

// Builds the text the sink records for a change of state without an error. Tests compare it as a
// whole string, so the member order counts and "error" is always null here; failed opens are
// checked through conn.live instead.
std::string state_event(const std::string& id, const std::string& state) {
  return R"(conn {"connId":")" + id + R"(","state":")" + state + R"(","error":null})";
}

// Ten requests for one connection overlap, and each must get the full answer. One connect and one
// pair of events then show that the requests shared a single open instead of racing to make their
// own.
TEST_F(ConnPoolTest, TenConcurrentOpensConnectOnceAndAnnounceOnce) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  count_opens();

  // The requests are all started before the first answer is awaited. Waiting inside this loop
  // would run them one after another, and a pool that merely kept finished handles would pass as
  // well.
  std::vector<std::future<RpcResult>> opening;
  for (int i = 0; i < 10; ++i) {
    opening.push_back(start("conn.open", R"({"connId":")" + id + R"("})"));
  }
  for (auto& answer : opening) {
    RpcResult opened = answer.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const json::value& info = opened->at("info");
    EXPECT_EQ(info.at("kind"), "postgres");
    EXPECT_EQ(info.at("account"), "read");
    EXPECT_TRUE(info.at("viaTunnel").is_null());
    // Comparing the text pins down the whole member: a plain connection reports a null fingerprint
    // and "none", with no further fields.
    EXPECT_EQ(to_json_text(info.at("tls")),
              R"({"encrypted":false,"fingerprint":null,"verified":"none"})");
    // Looks for one database that must be there, so others on the same server do not disturb the
    // test.
    const json::array& databases = opened->at("databases").as_array();
    EXPECT_NE(std::find(databases.begin(), databases.end(), json::value("postgres")),
              databases.end());
  }
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(conn_events(),
            (std::vector<std::string>{state_event(id, "connecting"), state_event(id, "open")}));
}

// Compares engine pointers to learn which requests share a pooled handle. The write flag and, for
// PostgreSQL, the database separate handles; for MariaDB the requested database does not. The
// running count of opens confirms that equal pointers come from reuse and different ones from a
// new connect.
TEST_F(ConnPoolTest, AccountsAndPostgresDatabasesKeepTheirOwnHandles) {
  auto* pg = test::postgres();
  auto* maria = test::mariadb();
  CONN_SERVER_OR_SKIP(pg);
  CONN_SERVER_OR_SKIP(maria);
  // Only a read-write account: reads use it too, in read-only sessions.
  std::string pg_id = save_postgres(*pg, true);
  std::string maria_id = save_mariadb(*maria);
  count_opens();

  auto read = pooled(pg_id, std::nullopt, false);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // An empty database name must lead to the same handle as no name, otherwise one database would
  // be held open twice.
  EXPECT_EQ(pooled(pg_id, std::string(), false)->engine, read->engine);
  auto write = pooled(pg_id, std::nullopt, true);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  // Both requests sign in with the same account here, so the difference comes from the write flag:
  // a read-only session must not be handed to a writer.
  EXPECT_NE(write->engine, read->engine);
  EXPECT_NE(pooled(pg_id, std::string("template1"), false)->engine, read->engine);
  // Three connects for four requests: read, write and template1. The request with the empty name
  // added none.
  EXPECT_EQ(opens, 3);
  // Later handles of an open connection do not announce themselves again.
  EXPECT_EQ(conn_events(), (std::vector<std::string>{state_event(pg_id, "connecting"),
                                                     state_event(pg_id, "open")}));

  // MySQL handles open with the saved database whatever is asked for.
  auto maria_plain = pooled(maria_id, std::nullopt, false);
  ASSERT_TRUE(maria_plain.has_value()) << maria_plain.error().message;
  EXPECT_EQ(pooled(maria_id, std::string("mysql"), false)->engine, maria_plain->engine);
  // The two MariaDB requests added a single connect to the three before.
  EXPECT_EQ(opens, 4);
}

// Calls choose_account directly, without a server, and reduces its result to one string per case.
// The cases cover the fallback to the sole account and the two situations where a write must be
// refused: a separate read account, or the soft read-only mark, with no usable write account.
TEST_F(ConnPoolTest, AccountChoice) {
  ConnBody read_account;
  read_account.read_user = "reader";
  read_account.read_password = "r-pw";
  ConnBody soft;
  soft.soft_read_only = true;
  ConnWrite writer{"writer", "w-pw"};
  ConnWrite empty_write;
  struct Case {
    const char* name;
    ConnBody body;
    std::optional<ConnWrite> write_account;
    bool write;
    std::string expected; // "user/password", "-" for absent, or the error code
  };
  const Case cases[] = {
      {"read uses the read account", read_account, writer, false, "reader/r-pw"},
      {"write uses the write account", read_account, writer, true, "writer/w-pw"},
      {"one account may write", ConnBody{}, std::nullopt, true, "-/-"},
      {"an empty write account is none", ConnBody{}, empty_write, true, "-/-"},
      {"a read account without a write one", read_account, std::nullopt, true, "forbidden"},
      {"soft read-only without a write one", soft, empty_write, true, "forbidden"},
  };
  for (const Case& c : cases) {
    auto chosen = choose_account(c.body, c.write_account, c.write);
    // An account without user and password is still a successful choice and prints as "-/-", while
    // a refusal prints its bare code. With the read account, the writer and write set to true, the
    // result is "writer/w-pw"; without the writer it is "forbidden".
    std::string got = chosen ? chosen->user.value_or("-") + "/" + chosen->password.value_or("-")
                             : chosen.error().code;
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Asks for a write handle on a connection that is marked soft read-only and has no write account.
// The refusal has to come before the connect, so neither an open nor an event may be seen.
TEST_F(ConnPoolTest, SoftReadOnlyWithoutWriteAccountRefusesWriteQuietly) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  // A body that keeps its users to reads although it carries no write account.
  ConnBody body = open_connection(*core, RequestScope{}, id).value().body;
  // The separate read user has to go, because a read user without a write account is refused as
  // well. With it removed, the soft read-only mark is the sole reason left for the refusal.
  body.read_user.reset();
  body.read_password.reset();
  body.soft_read_only = true;
  // Saving under the same id replaces the record just read. The call goes to save_object directly,
  // and get() waits for it, so the request below reads the changed body.
  ObjectSave save{id, env_id, "connection", conn_body_json(body), std::nullopt};
  auto saved = boost::asio::co_spawn(pool, save_object(core, RequestScope{}, std::move(save)),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  count_opens();

  auto refused = pooled(id, std::nullopt, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_EQ(refused.error().message, "You don't have this connection's read-write account");
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(conn_events().empty());
}

TEST_F(ConnPoolTest, LiveStatesAndClose) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")), R"({"conns":{},"tunnels":{}})");
  std::string id = save_postgres(*server);
  ok("conn.open", R"({"connId":")" + id + R"("})");
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")),
            R"({"conns":{")" + id + R"(":{"state":"open","error":null}},"tunnels":{}})");

  EXPECT_EQ(to_json_text(ok("conn.close", R"({"connId":")" + id + R"("})")), "{}");
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")), R"({"conns":{},"tunnels":{}})");
  // Closing what is not open answers the same and says nothing.
  EXPECT_EQ(to_json_text(ok("conn.close", R"({"connId":")" + id + R"("})")), "{}");
  // Exactly three events after two closes: the second close found nothing open and added none.
  EXPECT_EQ(conn_events(),
            (std::vector<std::string>{state_event(id, "connecting"), state_event(id, "open"),
                                      state_event(id, "closed")}));
  EXPECT_EQ(failure("conn.close", "{}").message, "missing connId");

  // Closed handles are gone: the next open connects again.
  count_opens();
  // Counting began after the first open, so the single connect below belongs to this reopening.
  ok("conn.open", R"({"connId":")" + id + R"("})");
  EXPECT_EQ(opens, 1);
}

// Holds an open inside the engine hook, closes the connection meanwhile and then lets the open
// finish. The requester still gets its answer, but the finished handle must not enter the pool,
// because the close came after the data it was opened with was read.
TEST_F(ConnPoolTest, ACloseWinsOverAnOpenInFlight) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  std::promise<void> entered;
  std::atomic<bool> once{false};
  std::atomic<bool> release{false};
  // The hook refers to the locals above, so they must outlive every open that runs through it. It
  // reports its first entry, waits for release and then connects for real.
  core->pool.open_engine = [&](const lanternix::engines::ConnParams& params)
      -> boost::asio::awaitable<lanternix::engines::EngineResult<EngineHandle>> {
    // A promise accepts one value and throws on a second, so just the first entry may set it; a
    // later open passes through the same hook.
    if (!once.exchange(true)) {
      entered.set_value();
    }
    // Waiting on a timer gives the worker thread back while the open is held. A blocking wait
    // could occupy the thread that has to serve the close.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // Bounded at 2000 pauses of 5 ms, about ten seconds, so a test that fails before setting
    // release does not leave the open waiting for ever.
    for (int i = 0; i < 2000 && !release; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await lanternix::engines::connect(params);
  };
  auto opening = start("conn.open", R"({"connId":")" + id + R"("})");
  // Without this wait the close could run before the open has begun, and there would be nothing in
  // flight to test.
  entered.get_future().wait();
  ok("conn.close", R"({"connId":")" + id + R"("})");
  release = true;
  EXPECT_TRUE(opening.get().has_value()); // the request that opened is still served
  // The handle opened with what was read before the close is not kept.
  EXPECT_FALSE(core->pool.any_with_prefix(conn_prefix(id)));
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")), R"({"conns":{},"tunnels":{}})");
  // The last event must be the close: an "open" announced afterwards would show a connection that
  // the pool does not hold.
  EXPECT_EQ(conn_events().back(), state_event(id, "closed"));

  // A close of another connection does not keep this one's open out of the pool.
  once = true;
  ok("conn.close", R"({"connId":"another"})");
  // The flag release is still true, so the hook goes straight to the connect. The handle is kept
  // this time, which also shows that the earlier close of this connection does not block later
  // opens.
  ok("conn.open", R"({"connId":")" + id + R"("})");
  EXPECT_TRUE(core->pool.any_with_prefix(conn_prefix(id)));
}

// Fails opens in four ways: a refused port, an unreachable tunnel, an unknown id and a missing
// one. The first two leave an "error" live state to read, but no handle that a retry could pick
// up.
TEST_F(ConnPoolTest, FailedOpensLeaveNothingBehind) {
  std::string closed_port =
      save_conn(R"("name":"nobody","kind":"postgres","host":"127.0.0.1","port":1)", "");
  // The tunnel is saved inside the expression because the connection record needs its id. Its own
  // port 1 is what makes it unreachable.
  std::string tunnelled = save_conn(
      R"("name":"far","kind":"postgres","host":"db","port":5432,"tunnelId":")" +
          std::string(
              ok("tunnel.save", R"({"tunnel":{"envId":")" + env_id +
                                    R"(","name":"jump","host":"127.0.0.1","port":1,"user":"u"}})")
                  .at("id")
                  .as_string()) +
          R"(")",
      "");
  count_opens();

  RpcError refused = failure("conn.open", R"({"connId":")" + closed_port + R"("})");
  EXPECT_EQ(refused.code, "connect");
  json::value live = ok("conn.live", "{}");
  // The live state outlives the failed attempt, so a client that asks later still learns why the
  // connection is down.
  EXPECT_EQ(live.at("conns").at(closed_port).at("state"), "error");
  EXPECT_EQ(live.at("conns").at(closed_port).at("error").at("code"), "connect");
  // Nothing was kept: a retry connects again.
  EXPECT_EQ(failure("conn.open", R"({"connId":")" + closed_port + R"("})").code, "connect");
  EXPECT_EQ(opens, 2);

  // A tunnel that cannot be reached fails the open; nothing goes around the tunnel.
  EXPECT_EQ(failure("conn.open", R"({"connId":")" + tunnelled + R"("})").code, "connect");
  // Still two: the failing tunnel ended the request before the engine hook was called.
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(ok("conn.live", "{}").at("conns").at(tunnelled).at("state"), "error");

  EXPECT_EQ(failure("conn.open", R"({"connId":"nope"})").message, "Connection not found");
  EXPECT_EQ(failure("conn.open", "{}").message, "missing connId");
}

// Calls the pool's removal functions directly, as other parts of the core do, and opens a new
// handle once the previous one has been removed. They differ in what they leave behind: dropping a
// workspace spares the others, a tool error keeps an "error" state, and closing everything clears
// the states too.
TEST_F(ConnPoolTest, RemovalsOfOtherSubsystems) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  ASSERT_TRUE(pooled(id, std::nullopt, false).has_value());

  drop_workspace_conns(core->pool, "another");
  // The lookup spells out the full key: reading, PostgreSQL, no database named, workspace
  // "personal". That handle must survive the removal for "another".
  EXPECT_TRUE(core->pool.find(pool_key(id, false, "postgres", std::nullopt, "personal")));
  drop_workspace_conns(core->pool, "personal");
  EXPECT_FALSE(core->pool.any_with_prefix(conn_prefix(id)));

  ASSERT_TRUE(pooled(id, std::nullopt, false).has_value());
  tool_conn_error(core->pool, id, rpc_error("connect", "gone"));
  EXPECT_FALSE(core->pool.any_with_prefix(conn_prefix(id)));
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")),
            R"({"conns":{")" + id +
                R"(":{"state":"error","error":{"code":"connect","message":"gone"}}},)"
                R"("tunnels":{}})");
  // Sets a tunnel state without a real tunnel, so that close_all_conns has one to clear and
  // announce.
  core->pool.set_live_state("tunnel", "t1", "open", std::nullopt);
  close_all_conns(core->pool);
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")), R"({"conns":{},"tunnels":{}})");
  auto events = sink->seen();
  EXPECT_EQ(events.back(), R"(tunnel {"tunnelId":"t1","state":"closed","error":null})");
}

// Saves the open connection again at the same host and port under a new name. Even then the pooled
// handle goes and "closed" is announced, so later requests start from the saved record.
TEST_F(ConnPoolTest, ASavedChangeClosesTheConnection) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  ASSERT_TRUE(pooled(id, std::nullopt, false).has_value());
  ok("conn.save", R"({"conn":{"envId":")" + env_id + R"(","id":")" + id +
                      R"(","name":"renamed","kind":"postgres","host":"127.0.0.1","port":)" +
                      std::to_string(server->port()) + "}}");
  EXPECT_FALSE(core->pool.any_with_prefix(conn_prefix(id)));
  EXPECT_EQ(conn_events().back(), state_event(id, "closed"));
}

// Turns engine errors into RPC errors and compares their full JSON in both languages. Certificate
// errors carry the values a client needs for its trust prompt in "data"; these must come through
// unchanged whatever the language of the message.
TEST_F(ConnPoolTest, EngineErrorsKeepTheirCertificateData) {
  set_language_english(false);
  RpcError unknown =
      engine_error_to_rpc(lanternix::engines::cert_unknown_error("ab12", "CN=localhost", true));
  EXPECT_EQ(to_json_text(rpc_error_json(unknown)),
            R"({"code":"cert_unknown","message":"服务器证书不受信任：首次连接请核对指纹后信任",)"
            R"("data":{"fingerprint":"ab12","subject":"CN=localhost","selfSigned":true}})");
  // The language is set by a free function, not by the fixture, so English also has to be back for
  // tests that compare English messages.
  set_language_english(true);
  EXPECT_EQ(to_json_text(rpc_error_json(
                engine_error_to_rpc(lanternix::engines::cert_changed_error("aa", "bb")))),
            R"({"code":"cert_changed","message":"The server certificate changed — possible )"
            R"(man-in-the-middle; connection refused","data":{"expected":"aa","got":"bb"}})");
  // An error with nothing to add has no "data" member at all, rather than a null one.
  EXPECT_EQ(to_json_text(rpc_error_json(
                engine_error_to_rpc(lanternix::engines::query_error("syntax error")))),
            R"({"code":"query","message":"syntax error"})");
}

} // namespace
