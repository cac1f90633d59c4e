// The Redis engine against a real redis-server 7.0 on loopback: connect (password, ACL users,
// TLS with a pinned certificate), classification through COMMAND INFO and its fallback, the
// console run with its refusals, results and connection hygiene, the pool's limits, and the
// key browser.
#include "base/json_text.hpp"
#include "engines/classify.hpp"
#include "engines/engine.hpp"
#include "engines/redis/browse.hpp"
#include "engines/redis/classify.hpp"
#include "engines/redis/keyspace.hpp"
#include "engines/redis/ops.hpp"
#include "engines/redis/run.hpp"
#include "engines/redis/tests/redis_test_util.hpp"
#include "engines/run.hpp"
#include "testing/harness/redis_server.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace asio = boost::asio;
namespace harness = lanternix::testing;
using redis_test::run;

// The tests of the fixture share this server, so keys outlive a test; those that count or list
// keys flush their database first. ACL rules apply from left to right, so -command has to follow
// +@all to leave nocmd with everything except COMMAND.
harness::SharedServer<harness::RedisServer> shared_redis(harness::RedisOptions{
    .requirepass = true,
    .acl_users = {{.name = "nocmd", .rules = "on ~* &* +@all -command"}, {.name = "alice"}}});

// Every test gets a client of its own, connected in SetUp, while the server behind it is shared.
// Counts of idle connections therefore start afresh per test, but server-wide records such as ACL
// LOG and the command statistics do not.
class RedisEngine : public ::testing::Test {
protected:
  // A fatal failure here keeps GoogleTest from running the test body, so the tests may use the
  // engine without checking it again.
  void SetUp() override {
    auto server = shared_redis.get();
    if (!server) {
      LANTERNIX_SKIP_OR_FAIL(server.error());
    }
    redis = *server;
    auto connected = redis_test::connect_now(params());
    ASSERT_TRUE(connected) << engine_error_text(connected.error());
    engine = std::move(*connected);
  }

  // Without arguments this is a login with the server's own password and no user name.
  ConnParams params(std::optional<std::string> user = std::nullopt,
                    std::optional<std::string> password = std::nullopt) const {
    ConnParams p = redis_test::loopback_params(redis->port());
    p.user = std::move(user);
    // The condition asks whether a password was given, not whether it has any characters: an empty
    // text is passed on as it is, and only nullopt falls back to the server's password.
    p.password = password ? std::move(password) : std::optional<std::string>(redis->password());
    return p;
  }

  std::string acl_password(std::string_view name) const {
    for (const auto& user : redis->acl_users()) {
      if (user.name == name) {
        return user.password;
      }
    }
    // An unknown name gives an empty text and no failure here, so a misspelt user shows up only
    // where the password is used.
    return {};
  }

  // The error is read only when the expectation fails, as GoogleTest evaluates the streamed
  // message in that case alone. A failed run is reported, the test goes on, and the caller gets an
  // empty vector.
  std::vector<StatementResult> exec(std::string db, std::string text, RunOptions options = {}) {
    auto results = run(redis_run(engine.client, std::move(db), std::move(text), options));
    EXPECT_TRUE(results) << engine_error_text(results.error());
    return results ? std::move(*results) : std::vector<StatementResult>{};
  }

  // The counterpart of exec: a run that succeeds fails the expectation, and a default error stands
  // in so that the caller can go on.
  EngineError exec_error(std::string db, std::string text, RunOptions options = {}) {
    auto results = run(redis_run(engine.client, std::move(db), std::move(text), options));
    EXPECT_FALSE(results);
    return results ? EngineError{} : results.error();
  }

  // One command on a checked-out connection of database `db`.
  RespReply raw(std::uint32_t db, RespArgs args) {
    // The coroutine captures nothing and takes its inputs as parameters: its frame keeps the index
    // and the command by value, whereas captures would live in the lambda object. The client may
    // be a reference because run has the result before this statement ends.
    auto reply = run([](const RedisClient& client, std::uint32_t index,
                        RespArgs command) -> asio::awaitable<EngineResult<RespReply>> {
      auto pooled = co_await redis_checkout(client);
      if (!pooled) {
        co_return std::unexpected(pooled.error());
      }
      // A pooled connection can still be on the database of an earlier run, so the database is
      // selected before the command goes out.
      if (auto selected = co_await redis_select(pooled->conn(), index); !selected) {
        co_return std::unexpected(selected.error());
      }
      auto answer = co_await redis_roundtrip(pooled->conn(), command);
      // The connection goes back only once the round trip has succeeded. After a failure, here or
      // in the SELECT, it is dropped with its PooledConn instead of being handed to the next
      // checkout.
      if (answer) {
        return_redis_conn(std::move(*pooled));
      }
      co_return answer;
    }(engine.client, db, std::move(args)));
    EXPECT_TRUE(reply) << engine_error_text(reply.error());
    return reply ? std::move(*reply) : RespReply{};
  }

  // Points into the shared server's holder, so the test must not delete it.
  harness::RedisServer* redis = nullptr;
  Connected<RedisClient> engine;
};

// Connect

TEST_F(RedisEngine, ConnectProbesVersionAndCapabilities) {
  EXPECT_TRUE(engine.version.starts_with("7.")) << engine.version;
  EXPECT_EQ(engine.major, 7u);
  EXPECT_TRUE(engine.caps.at("memory_usage"));
  EXPECT_TRUE(engine.caps.at("scan_type"));
  EXPECT_TRUE(engine.caps.at("multi_db"));
  EXPECT_FALSE(engine.caps.contains("valkey"));
  EXPECT_FALSE(engine.tls.encrypted);
  // The connection used for the probes is back in the pool. Later tests that expect one or zero
  // idle connections count from this one.
  EXPECT_EQ(engine.client.pool->idle_count(), 1u);
}

TEST_F(RedisEngine, TheSharedHandleClassifiesAndRunsCommands) {
  auto handle = run(connect(params()));
  ASSERT_TRUE(handle) << engine_error_text(handle.error());
  EXPECT_EQ((*handle)->kind, EngineKind::Redis);
  auto batch = run(classify_statements(*handle, "SET handle:k v\nGET handle:k"));
  ASSERT_TRUE(batch) << engine_error_text(batch.error());
  ASSERT_EQ(batch->statements.size(), 2u);
  EXPECT_TRUE(batch->statements[0].write);
  EXPECT_FALSE(batch->statements[1].write);
  auto results = run(run_statements(*handle, "", "SET handle:k v\nGET handle:k", {}, {}));
  ASSERT_TRUE(results) << engine_error_text(results.error());
  ASSERT_EQ(results->size(), 2u);
  // The cell is compared as JSON text, hence the quotes: a string v is written "v", which also
  // tells it apart from a number.
  EXPECT_EQ(base::to_json_text((*results)[1].rows.at(0).at(0)), "\"v\"");
}

TEST_F(RedisEngine, RefusedCredentialsAreAuthErrorsWithoutThePassword) {
  auto wrong = redis_test::connect_now(params(std::nullopt, "not-the-pass-42"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, EngineErrorKind::Auth);
  // The whole error text is searched, since a message that echoed the login would carry the
  // password to wherever errors are shown.
  EXPECT_EQ(engine_error_text(wrong.error()).find("not-the-pass-42"), std::string::npos);

  auto none = redis_test::connect_now(params(std::nullopt, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, EngineErrorKind::Auth);
  // NOAUTH is what Redis answers to a command on a connection that has not authenticated; a
  // rejected AUTH is answered WRONGPASS. The prefix tells the two cases apart, though both have
  // the kind Auth.
  EXPECT_TRUE(none.error().text.starts_with("NOAUTH")) << none.error().text;

  auto alice = redis_test::connect_now(params("alice", acl_password("alice")));
  EXPECT_TRUE(alice) << engine_error_text(alice.error());
  auto as_default = redis_test::connect_now(params("default", redis->password()));
  EXPECT_TRUE(as_default) << engine_error_text(as_default.error());
}

TEST(RedisTls, PinnedSelfSignedCertificate) {
  harness::RedisServer server({.tls = harness::TlsMode::self_signed});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  ConnParams params = redis_test::loopback_params(server.tls_port());
  params.tls_mode = TlsMode::Require;
  // The first attempt has no pin and must fail, but its error carries the fingerprint of the
  // certificate the server showed. Pinning that value makes the second attempt succeed, with
  // "pinned" as the way it was verified.
  auto unknown = redis_test::connect_now(params);
  ASSERT_FALSE(unknown);
  ASSERT_EQ(unknown.error().kind, EngineErrorKind::CertUnknown);

  params.pinned_cert = unknown.error().fingerprint;
  auto pinned = redis_test::connect_now(params);
  ASSERT_TRUE(pinned) << engine_error_text(pinned.error());
  EXPECT_TRUE(pinned->tls.encrypted);
  EXPECT_EQ(pinned->tls.verified, "pinned");
  auto results = run(redis_run(pinned->client, "", "PING", {}));
  ASSERT_TRUE(results) << engine_error_text(results.error());
  EXPECT_EQ((*results)[0].text, "PONG");
}

// Classification

TEST_F(RedisEngine, ClassifiesWithTheServersFlagsAndTheTables) {
  auto batch = run(classify_redis(engine.client, "FLUSHALL\nSORT mylist STORE dst\nFOO bar\n"
                                                 "GET k\nCLIENT LIST\nconfig get maxmemory\n"
                                                 "XADD s * f v"));
  ASSERT_TRUE(batch) << engine_error_text(batch.error());
  std::vector<bool> writes;
  for (const auto& statement : batch->statements) {
    writes.push_back(statement.write);
  }
  // In order: FLUSHALL, SORT with STORE and the unknown FOO are writes; GET, CLIENT LIST and
  // CONFIG GET are reads; XADD is a write.
  EXPECT_EQ(writes, (std::vector<bool>{true, true, true, false, false, false, true}));
  EXPECT_EQ(batch->statements[4].kind, "client");
  // Only the writes contribute a reason, joined by "; " in statement order. The reason for FOO
  // contains that separator itself, so the text cannot be split back into one part per statement.
  EXPECT_EQ(batch->reason, "FLUSHALL: modifies the keyspace; SORT … STORE writes a key; "
                           "unknown command FOO; treated as a write; XADD is a write command");
  {
    std::lock_guard lock(engine.client.commands->mutex);
    // A subcommand has an entry of its own, command and subcommand in lower case with a bar
    // between. The Admin flag alone does not make a write: CLIENT LIST has it and was judged a
    // read above.
    EXPECT_EQ(engine.client.commands->flags.at("client|list"), CommandFlag::Admin);
    EXPECT_EQ(engine.client.commands->flags.at("xadd"), CommandFlag::Write);
    EXPECT_EQ(engine.client.commands->flags.at("foo"), CommandFlag::Unknown);
  }
  // The lock's block has ended before this call, so the classification can take the mutex of the
  // flag table itself.
  EXPECT_EQ(run(classify_redis(engine.client, "GET \"k")).error(),
            parse_error("unbalanced quotes"));
}

// Administrative commands under other names: the server's own flags judge them.
harness::SharedServer<harness::RedisServer> renaming_redis(harness::RedisOptions{
    .config = {"rename-command CONFIG cfg9", "rename-command SHUTDOWN stop9",
               "rename-command REPLICAOF rep9", "rename-command DEBUG dbg9",
               "rename-command FLUSHALL wipe9"}});

TEST(RedisRenamed, AdministrativeAndDangerousCommandsAreWritesUnderAnyName) {
  auto server = renaming_redis.get();
  if (!server) {
    LANTERNIX_SKIP_OR_FAIL(server.error());
  }
  auto connected = redis_test::connect_now(redis_test::loopback_params((*server)->port()));
  ASSERT_TRUE(connected) << engine_error_text(connected.error());
  const auto& client = connected->client;
  auto batch = run(classify_redis(client, "cfg9 SET dir /tmp\ncfg9 GET maxmemory\nstop9 NOSAVE\n"
                                          "rep9 NO ONE\ndbg9 SLEEP 0\nwipe9\nKEYS *\n"
                                          "CONFIG NOSUCH\nGET k1\nGET k2\nCONFIG GET maxmemory"));
  ASSERT_TRUE(batch) << engine_error_text(batch.error());
  std::vector<bool> writes;
  for (const auto& statement : batch->statements) {
    writes.push_back(statement.write);
  }
  // Both cfg9 lines are writes, even cfg9 GET, because the new name is judged by its flags. CONFIG
  // GET in the last line is a read although this server no longer knows CONFIG, while CONFIG
  // NOSUCH is a write. KEYS changes nothing but counts as a write too.
  EXPECT_EQ(writes, (std::vector<bool>{true, true, true, true, true, true, true, true, false, false,
                                       false}));
  std::lock_guard lock(client.commands->mutex);
  // Being a container is what makes the server get asked about cfg9|set as well; for GET the first
  // argument is a key and must not become an entry.
  EXPECT_EQ(client.commands->flags.at("cfg9"), CommandFlag::Container);
  EXPECT_EQ(client.commands->flags.at("stop9"), CommandFlag::Admin);
  // Subcommands are asked of containers only.
  EXPECT_FALSE(client.commands->flags.contains("get|k1"));
  EXPECT_TRUE(client.commands->flags.contains("cfg9|set"));
}

// Counts the ACL denials of a user from ACL LOG.
std::int64_t denials(const RespReply& log, std::string_view user) {
  // The log folds repeated denials of the same kind into one entry and raises its count, so the
  // counts are added up; the number of entries would be too low.
  std::int64_t total = 0;
  for (const auto& entry : log.elements) {
    std::optional<std::int64_t> count;
    bool mine = false;
    // An entry is a flat list of names and values, read two at a time. Writing the bound as i + 1
    // < size skips a name without a value and cannot wrap around on an empty entry, as size - 1
    // would.
    for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
      const auto key = resp_text(entry.elements[i]);
      if (key == "count") {
        count = resp_int(entry.elements[i + 1]);
      } else if (key == "username") {
        mine = resp_text(entry.elements[i + 1]) == user;
      }
    }
    // Decided after the whole entry is read, so it does not matter whether the count or the user
    // name comes first.
    if (mine && count) {
      total += *count;
    }
  }
  return total;
}

TEST_F(RedisEngine, UserWithoutCommandIsAskedOnceThenTheTablesDecide) {
  auto nocmd = redis_test::connect_now(params("nocmd", acl_password("nocmd")));
  ASSERT_TRUE(nocmd) << engine_error_text(nocmd.error());
  // The log is cleared after nocmd has connected, so a denial during its connect is not counted,
  // nor are those of earlier tests on the shared server.
  raw(0, {"ACL", "LOG", "RESET"});
  // The second round is the point of the test: asking COMMAND again would be denied again and
  // bring the count below to 2.
  for (int i = 0; i < 2; ++i) {
    auto batch = run(classify_redis(nocmd->client, "SET k v\nGET k\nZZZ"));
    ASSERT_TRUE(batch) << engine_error_text(batch.error());
    EXPECT_EQ(batch->reason, "SET is a write command; unknown command ZZZ; treated as a write");
    EXPECT_FALSE(batch->statements[1].write);
  }
  EXPECT_FALSE(nocmd->client.commands->info_usable);
  EXPECT_EQ(denials(raw(0, {"ACL", "LOG"}), "nocmd"), 1);
}

// The run

TEST_F(RedisEngine, SubscribeIsRefusedBeforeAnythingIsSent) {
  // A connection made from the settings directly stands outside the pool, so turning it into a
  // monitor takes nothing away from the runs being watched.
  RedisSettings settings = *engine.client.settings;
  auto monitor = run(redis_connect(settings));
  ASSERT_TRUE(monitor);
  // The OK is read before the run starts, so the monitor is already in place for whatever the run
  // might send.
  ASSERT_EQ(*run(redis_roundtrip(**monitor, {"MONITOR"})), resp_simple("OK"));

  EXPECT_EQ(
      exec_error("", "GET a\nSUBSCRIBE news"),
      unsupported_error("SUBSCRIBE streams replies and is not supported in the command line"));
  // The monitor shows commands in the order the server runs them, so whatever the refused run had
  // sent would come before this marker. It also gives the loop below a line to end on.
  exec("", "ECHO sentinel-1");
  for (;;) {
    ReadLimits limits = internal_limits();
    auto line = run(resp_read(**monitor, limits));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.find("\"subscribe\""), std::string::npos) << line->text;
    EXPECT_EQ(line->text.find("\"get\""), std::string::npos) << line->text;
    if (line->text.find("sentinel-1") != std::string::npos) {
      break;
    }
  }
}

TEST_F(RedisEngine, RunShapesRepliesAsTables) {
  exec("3", "FLUSHDB\nSET a 1\nSET b 2\nZADD z 1.5 m1 2 m2\nHSET h f1 1 f2 2 f3 3");
  auto del = exec("3", "DEL a b");
  EXPECT_EQ(del[0].affected, 2u);
  EXPECT_TRUE(del[0].write);

  auto zrange = exec("3", "ZRANGE z 0 -1 WITHSCORES\nZRANGE z 0 -1");
  // The reply is one flat list, m1, 1.5, m2, 2, and WITHSCORES turns it into two rows of member
  // and score, the score as a number. Without the option the same key gives a numbered list.
  EXPECT_EQ(zrange[0].columns,
            (std::vector<Column>{column("member", "string"), column("score", "double")}));
  EXPECT_EQ(zrange[0].rows, (std::vector<Row>{{"m1", 1.5}, {"m2", 2.0}}));
  EXPECT_EQ(zrange[1].columns[0], column("#", "integer"));
  EXPECT_EQ(zrange[1].text, "1) \"m1\"\n2) \"m2\"");

  // Three fields make a reply of six elements. With a row cap of 2 the reply may keep twice that,
  // four elements, which gives two rows and the truncated mark.
  auto hgetall = exec("3", "HGETALL h", {.max_rows = 2});
  EXPECT_EQ(hgetall[0].rows.size(), 2u);
  EXPECT_TRUE(hgetall[0].truncated);

  auto missing = exec("3", "GET nothing-here");
  EXPECT_EQ(missing[0].columns, (std::vector<Column>{column("value", "string")}));
  // A missing key gives one row holding null, not an empty table.
  EXPECT_EQ(missing[0].rows, (std::vector<Row>{{nullptr}}));
  EXPECT_EQ(missing[0].text, "(nil)");
}

TEST_F(RedisEngine, RunErrorsAndRefusals) {
  exec("3", "SET word x");
  // The line number is put in front only when the text has more than one command; the same failure
  // alone, just below, has none.
  EXPECT_EQ(exec_error("3", "GET word\nINCR word"),
            query_error("line 2: ERR value is not an integer or out of range"));
  EXPECT_EQ(exec_error("3", "INCR word"),
            query_error("ERR value is not an integer or out of range"));
  EXPECT_EQ(exec_error("3", "GET word\nSET ro 1", {.read_only = true}),
            read_only_error("SET is a write command"));
  // Asks the server itself, since the error alone would not show that nothing was written.
  EXPECT_EQ(raw(3, {"EXISTS", "ro"}), resp_integer(0));
  EXPECT_EQ(exec_error("3", "# nothing\n\n// here"), parse_error("empty command"));
  EXPECT_EQ(exec_error("3", "HELLO 3"), unsupported_error("only RESP2 (HELLO 2) is supported"));
  EXPECT_EQ(exec_error("3", "client reply off"),
            unsupported_error("CLIENT REPLY is not supported"));
  // The server would block for 5 seconds; the run's own limit of 300 ms ends the wait first.
  EXPECT_EQ(exec_error("3", "BLPOP empty-list 5", {.timeout_ms = 300}), timeout_error());
  // A refused SELECT is an error reply like any other: answered at once, connection kept.
  EXPECT_EQ(exec_error("99", "PING", {.timeout_ms = 3000}),
            query_error("ERR DB index is out of range"));
  // The runs follow one another, so at most one connection is idle here. Had the refused SELECT
  // cost its connection, the count would be 0.
  EXPECT_EQ(engine.client.pool->idle_count(), 1u);
  // HELLO marks the session as changed and its connection is closed afterwards, so this has to
  // come after the idle count.
  EXPECT_EQ(exec("3", "HELLO 2")[0].columns[0].name, "#");
}

// Consecutive reads are sent together and their replies read in order; a write, a command
// that blocks, a transaction's and a session's commands go out alone. CLIENT INFO shows it: its
// "qbuf" is the query the server holds while it runs, CLIENT INFO's own 26 bytes when it came
// alone, more when the commands after it came with it.
TEST_F(RedisEngine, ConsecutiveReadsGoOutTogetherAndKeepTheirOwnResults) {
  exec("3", "FLUSHDB\nSET a 1\nRPUSH l x y\nSET word x");
  // Gives -1 when the field is missing, which fails both expectations below. The number starts 6
  // characters after the match, the length of " qbuf=", and stoi stops at the space behind it. The
  // reference keeps the temporary text alive to the end of the lambda.
  const auto query_bytes = [](const StatementResult& client_info) {
    const std::string& text = client_info.text.value_or("");
    const auto at = text.find(" qbuf=");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 6));
  };
  struct Case {
    std::string text;
    bool together;
  };
  // CLIENT INFO comes first in each text because it can only measure what arrived with it. Alone
  // it takes 26 bytes: 4 for *2, 4 for $6, 8 for CLIENT, 4 for $4 and 6 for INFO, line ends
  // included. The blocking commands end quickly: WAIT asks for no replicas and XREAD waits 1 ms.
  const Case cases[] = {
      {"CLIENT INFO\nGET a\nLRANGE l 0 -1", true},
      {"CLIENT INFO\nSET c 3", false},
      {"CLIENT INFO\nMULTI\nDISCARD", false},
      {"CLIENT INFO\nWAIT 0 0", false},
      {"CLIENT INFO\nXREAD BLOCK 1 STREAMS no-stream 0", false},
      {"CLIENT INFO\nSELECT 3", false},
  };
  for (const auto& one : cases) {
    const auto results = exec("3", one.text);
    ASSERT_FALSE(results.empty()) << one.text;
    if (one.together) {
      EXPECT_GT(query_bytes(results[0]), 26) << one.text;
    } else {
      EXPECT_EQ(query_bytes(results[0]), 26) << one.text;
    }
  }

  // The four replies differ in shape, a string, a list, a nil and an integer, so a reply given to
  // the wrong command would show.
  auto reads = exec("3", "GET a\nLRANGE l 0 -1\nGET missing\nSTRLEN word");
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].text, "\"1\"");
  EXPECT_EQ(reads[1].text, "1) \"x\"\n2) \"y\"");
  EXPECT_EQ(reads[2].text, "(nil)");
  EXPECT_EQ(reads[3].rows, (std::vector<Row>{{1}}));

  // The first error ends the run; a write after it never runs, and the replies still due are
  // read so that the connection goes back in step.
  EXPECT_EQ(
      exec_error("3", "GET a\nLLEN word\nGET a\nSET after 1"),
      query_error("line 2: WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_EQ(raw(3, {"EXISTS", "after"}), resp_integer(0));
  EXPECT_EQ(engine.client.pool->idle_count(), 1u);
  // An unread reply would shift the later ones by one. GET a would still look right with a
  // left-over "1", but ECHO would then receive the answer to GET, so it is ECHO that is checked.
  EXPECT_EQ(exec("3", "GET a\nECHO next")[1].text, "\"next\"");
}

TEST_F(RedisEngine, OpenTransactionIsDiscardedAndTheConnectionComesBackClean) {
  auto queued = exec("3", "MULTI\nSET tx-key v");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].text, "QUEUED");
  EXPECT_EQ(engine.client.pool->idle_count(), 1u);
  // Shows two things: the queued SET never ran, and the reused connection is out of the
  // transaction, or the answer would be QUEUED.
  EXPECT_EQ(exec("3", "GET tx-key")[0].text, "(nil)");
  EXPECT_EQ(exec_error("3", "EXEC"), query_error("ERR EXEC without MULTI"));
}

TEST_F(RedisEngine, ConnectionsKeepTheirDatabaseAndNeverCarrySessionChanges) {
  exec("", "SELECT 5\nSET in-five 1");
  {
    // Taken straight from the pool, without a checkout or SELECT that could change what is looked
    // at. It has to be put back by hand, or the pool would lose it.
    auto idle = engine.client.pool->take_idle();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->db, 5u);
    engine.client.pool->put_idle(std::move(idle));
  }
  EXPECT_EQ(exec("5", "GET in-five")[0].text, "\"1\"");

  // A queued SELECT may never happen: the connection is not trusted with a database after it.
  exec("", "MULTI\nSELECT 7\nDISCARD");
  EXPECT_EQ(engine.client.pool->idle_count(), 0u);

  exec("", "AUTH alice " + acl_password("alice"));
  EXPECT_EQ(engine.client.pool->idle_count(), 0u);
  // The run after the AUTH gets a new connection, logged in with the client's own settings, so it
  // is the default user again.
  EXPECT_EQ(exec("", "ACL WHOAMI")[0].text, "\"default\"");

  exec("", "CLIENT SETNAME borrowed");
  // A new connection has no name; "borrowed" here would mean that the renamed one had been reused.
  EXPECT_EQ(exec("", "CLIENT GETNAME")[0].text, "(nil)");

  exec("", "QUIT");
  EXPECT_EQ(engine.client.pool->idle_count(), 0u);
}

// The server is this test's own, so that CLIENT LIST counts the connections of this one pool and
// no others.
TEST(RedisPool, FifthCheckoutTimesOutAndAtMostFourConnectionsOpen) {
  harness::RedisServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  ConnParams params = redis_test::loopback_params(server.port());
  // Also bounds the wait of the fifth checkout, which can only end by its deadline because the
  // test holds the four connections meanwhile.
  params.timeout_ms = 200;
  auto engine = redis_test::connect_now(params);
  ASSERT_TRUE(engine) << engine_error_text(engine.error());
  const RedisClient& client = engine->client;

  // What the coroutine saw, judged after it ends: GoogleTest's ASSERT macros contain a plain
  // return, which a coroutine does not allow. If a checkout fails early, clients stays 0 and the
  // expectations fail.
  struct Seen {
    EngineError fifth;
    std::size_t clients = 0;
    RespConn* returned_last = nullptr;
    RespConn* reused = nullptr;
  };
  auto seen = run([](const RedisClient& c) -> asio::awaitable<Seen> {
    Seen out;
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) {
      auto pooled = co_await redis_checkout(c);
      if (!pooled) {
        co_return out;
      }
      held.push_back(std::move(*pooled));
    }
    auto fifth = co_await redis_checkout(c);
    out.fifth = fifth ? EngineError{} : fifth.error();
    const RespArgs client_list{"CLIENT", "LIST"};
    // Goes out on a connection already held, as another checkout would find no permit. The reply
    // has one line per client, so its line ends are the number of connections.
    auto list = co_await redis_roundtrip(held[0].conn(), client_list);
    if (list) {
      const std::string& text = list->text;
      out.clients = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The address is noted before the PooledConn is moved away and is only compared later. The
    // loop returns the connections in order, so this one goes back last, and the next checkout
    // must pick it first.
    out.returned_last = &held.back().conn();
    for (auto& pooled : held) {
      return_redis_conn(std::move(pooled));
    }
    auto again = co_await redis_checkout(c);
    if (again) {
      out.reused = &again->conn();
      return_redis_conn(std::move(*again));
    }
    co_return out;
  }(client));
  EXPECT_EQ(seen.fifth, timeout_error());
  EXPECT_EQ(seen.clients, 4u);
  EXPECT_EQ(client.pool->idle_count(), 4u);
  EXPECT_EQ(seen.reused, seen.returned_last);
}

// Browsing

TEST_F(RedisEngine, KeyViewPagesEveryType) {
  exec("6", "FLUSHDB");
  raw(6, {"SET", "big", std::string(2 * 1048576, 's')});
  exec("6", "HSET h gamma 3 alpha 1 beta 2\nZADD z 1.5 a inf b\nRPUSH l x y z\n"
            "XADD s 1-1 f v g w");
  RespArgs sadd{"SADD", "members"};
  for (int i = 0; i < 6000; ++i) {
    sadd.push_back("m" + std::to_string(i));
  }
  raw(6, sadd);

  const auto view = [&](std::string key, std::uint64_t offset, std::uint64_t count) {
    auto value = run(redis_key_value(engine.client, "6", std::move(key), offset, count));
    EXPECT_TRUE(value) << engine_error_text(value.error());
    return value ? std::move(*value) : boost::json::object{};
  };
  auto big = view("big", 0, 200);
  // The total is the full length, 2 MiB, while the value is cut at 1 MiB. The count of 200 does
  // not apply to the length of a string.
  EXPECT_EQ(big["total"], 2097152);
  EXPECT_EQ(big["value"].as_string().size(), 1048576u);
  EXPECT_EQ(big["truncated"], true);

  // The fields went in as gamma, alpha, beta and come out sorted. Offsets refer to this sorted
  // order, so offset 2 below gives gamma alone.
  EXPECT_EQ(base::to_json_text(view("h", 0, 10)["value"]),
            R"([["alpha","1"],["beta","2"],["gamma","3"]])");
  EXPECT_EQ(base::to_json_text(view("h", 2, 10)["value"]), R"([["gamma","3"]])");
  // JSON has no number for infinity, so that score becomes a string while 1.5 stays a number.
  EXPECT_EQ(base::to_json_text(view("z", 0, 10)["value"]), R"([["a",1.5],["b","inf"]])");
  EXPECT_EQ(base::to_json_text(view("l", 1, 1)["value"]), R"(["y"])");
  EXPECT_EQ(base::to_json_text(view("s", 0, 10)["value"]),
            R"([{"id":"1-1","fields":{"f":"v","g":"w"}}])");
  auto members = view("members", 0, 100);
  EXPECT_EQ(members["total"], 6000);
  // Only the size of the page is checked, since Redis promises no order for the members of a set.
  EXPECT_EQ(members["value"].as_array().size(), 100u);
  // A missing key is an answer and not an error: type none, and the -2 that Redis reports as the
  // TTL of a key that does not exist.
  EXPECT_EQ(base::to_json_text(view("absent", 0, 10)),
            R"({"type":"none","ttl":-2,"size":null,"total":0,"value":null,"offset":0,)"
            R"("truncated":false})");
}

TEST_F(RedisEngine, ScanPagesFilterByTypeAndNeverUseKeys) {
  exec("7", "FLUSHDB\nSET user:1:name a\nSET user:2:name b\nHSET user:3:prefs k v\n"
            "EXPIRE user:1:name 100");
  auto all = run(redis_scan(engine.client, "7", "", "", "all", 100));
  ASSERT_TRUE(all) << engine_error_text(all.error());
  // The cursor "0" means the scan is complete: three keys fit in one page of 100. Above, an empty
  // cursor started the scan; below, "0" does so too.
  EXPECT_EQ(all->cursor, "0");
  EXPECT_EQ(all->scanned, 3u);
  EXPECT_EQ(all->keys.size(), 3u);
  EXPECT_EQ(all->total, 3u);
  for (const auto& key : all->keys) {
    EXPECT_TRUE(key.size.has_value());
    if (key.key == "user:1:name") {
      // The expiry was set to 100 seconds and is counting down, so the check leaves ten seconds
      // for a slow run. Keys without an expiry report -1.
      EXPECT_GT(key.ttl, 90);
    } else {
      EXPECT_EQ(key.ttl, -1) << key.key;
    }
  }
  auto hashes = run(redis_scan(engine.client, "7", "0", "user:*", "hash", 100));
  ASSERT_TRUE(hashes);
  ASSERT_EQ(hashes->keys.size(), 1u);
  EXPECT_EQ(hashes->keys[0].type, "hash");

  auto sample = run(redis_keyspace_sample(engine.client, "7"));
  ASSERT_TRUE(sample) << engine_error_text(sample.error());
  const auto& first = (*sample)["patterns"].as_array().at(0).as_object();
  // The number in the middle is replaced by a star, so user:1:name and user:2:name fall into one
  // pattern with a count of 2, listed before the pattern of the single hash.
  EXPECT_EQ(first.at("pattern"), "user:*:name");
  EXPECT_EQ(first.at("count"), 2);
  EXPECT_EQ(base::to_json_text(first.at("types")), R"(["string"])");
  EXPECT_EQ((*sample)["keys"], 3);
  EXPECT_EQ((*sample)["sample"], 3);

  auto empty = run(redis_keyspace_sample(engine.client, "8"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::to_json_text(*empty),
            R"({"kind":"keyspace","db":8,"keys":0,"sample":0,"patterns":[]})");
  EXPECT_EQ(run(redis_scan(engine.client, "x", "", "", std::nullopt, 10)).error(),
            query_error("invalid redis db x"));

  // The statistics cover the whole server since its start, not just this test. A test that ran
  // KEYS on the shared server would make this fail, depending on the order of the tests.
  auto stats = resp_text(raw(0, {"INFO", "commandstats"}));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->find("cmdstat_keys:"), std::string::npos);
}

TEST_F(RedisEngine, DatabasesAndWriteEstimates) {
  auto databases = run(redis_list_databases(engine.client));
  ASSERT_TRUE(databases);
  EXPECT_EQ(databases->size(), 16u);
  EXPECT_EQ(databases->back(), "15");

  exec("9", "FLUSHDB\nSET a 1\nSET b 1\nSET c 1");
  const auto estimate = [&](std::string text) {
    auto value = run(redis_preview_write(engine.client, "9", std::move(text)));
    EXPECT_TRUE(value) << engine_error_text(value.error());
    // A failed preview gives 999, which no estimate below expects, so it cannot pass for the "no
    // estimate" of a read.
    return value ? *value : std::optional<std::uint64_t>(999);
  };
  // Counts distinct keys that exist: a once although named twice, b, and nothing for missing,
  // which makes 2.
  EXPECT_EQ(estimate("DEL a b a missing"), 2u);
  EXPECT_EQ(estimate("SET fresh v"), 0u);
  EXPECT_EQ(estimate("GET a"), std::nullopt);
  EXPECT_EQ(estimate("FLUSHDB"), 3u);
  // Only every second argument is a key: a exists and zz does not, so one key would be
  // overwritten.
  EXPECT_EQ(estimate("MSET a 1 zz 2"), 1u);
  // Still three keys, so none of the previews ran its command.
  EXPECT_EQ(exec("9", "DBSIZE", {.max_rows = 1, .timeout_ms = 5000, .read_only = true})[0].text,
            "(integer) 3");
}

// A restart of the server closes every pooled connection. Each is found closed when it is
// taken, before a command goes out on it, and the command is sent once, on a new connection.
TEST(RedisRestart, PooledConnectionsClosedByARestartAreReplacedBeforeTheCommand) {
  harness::RedisServer server;
  // Asked before the start, so that a missing server skips the test while a server that fails to
  // start is a failure.
  if (auto missing = harness::RedisServer::unavailable()) {
    LANTERNIX_SKIP_OR_FAIL(*missing);
  }
  ASSERT_TRUE(server.start());
  auto connected = redis_test::connect_now(redis_test::loopback_params(server.port()));
  ASSERT_TRUE(connected) << engine_error_text(connected.error());
  const RedisClient& client = connected->client;
  const auto fill_pool = [](const RedisClient& c) -> asio::awaitable<bool> {
    std::vector<PooledConn> held;
    // The three are held at the same time to make the pool open three; taken and returned one by
    // one, the same connection would serve each time.
    for (int i = 0; i < 3; ++i) {
      auto pooled = co_await redis_checkout(c);
      if (!pooled) {
        co_return false;
      }
      held.push_back(std::move(*pooled));
    }
    for (auto& pooled : held) {
      return_redis_conn(std::move(pooled));
    }
    co_return true;
  };
  const auto incr = [](const RedisClient& c) -> asio::awaitable<EngineResult<RespReply>> {
    auto pooled = co_await redis_checkout(c);
    if (!pooled) {
      co_return std::unexpected(pooled.error());
    }
    const RespArgs command{"INCR", "counter"}; // named: g++ 12 mishandles the temporary
    auto answer = co_await redis_roundtrip(pooled->conn(), command);
    if (answer) {
      return_redis_conn(std::move(*pooled));
    }
    co_return answer;
  };
  ASSERT_TRUE(run(fill_pool(client)));
  ASSERT_EQ(client.pool->idle_count(), 3u);
  ASSERT_TRUE(server.restart());

  // INCR starts from a missing key, so each reply tells how often the command has run. A command
  // sent twice would skip a number, 2 instead of 1 in the first round.
  for (std::int64_t expected : {1, 2, 3}) {
    auto reply = run(incr(client));
    ASSERT_TRUE(reply) << engine_error_text(reply.error());
    EXPECT_EQ(reply->integer, expected);
  }
  // The three closed connections went; one live one serves.
  EXPECT_EQ(client.pool->idle_count(), 1u);
}

} // namespace
} // namespace lanternix::engines
