// The "tablets" methods on a real core against the cloud stand-in: the status record, switching
// remote access on and off with and without an account, the relay's address, the link's
// refusals as the status shows them, a test tablet (the page's own pairing modules under Node,
// testing/tablet) pairing through the relay stand-in, outlasting a restart and driving the core
// through its encrypted channel (a query on a real PostgreSQL included), and the pairing requests
// the host refuses.
#include "cloud/addresses.hpp"
#include "core/remote/relay_push.hpp"
#include "core/remote/screen_views.hpp"
#include "core/remote/tests/tablets_fixture.hpp"

#include <fmt/format.h>

namespace lanternix::core::test {
namespace {

TEST_F(TabletsTest, StatusSignedOutAndTheSwitch) {
  const json::value status = result_of(call("tablets.status"));
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"enabled", "signedIn", "running", "connected", "relay",
                                      "name", "hostId", "fingerprint", "fingerprintDigits", "error",
                                      "screens", "pairings"}));
  EXPECT_EQ(status.at("relay"), json::value(cloud->base_url() + "/v1/remote"));
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("fingerprint"), nullptr);
  EXPECT_EQ(status.at("screens"), json::array());
  EXPECT_FALSE(text_at(status, "name").ends_with(".local"));

  EXPECT_EQ(
      call("tablets.enable", R"({"on":true})"),
      R"({"error":{"code":"signed_out","message":"先登录 Solvance 账号：平板通过同一个账号找到这台电脑"}})");
  EXPECT_EQ(kv_flag(core->store, "remote_enabled"), std::nullopt);
  for (const char* off : {R"({"on":"yes"})", R"({"on":1})", "{}"}) {
    EXPECT_EQ(result_of(call("tablets.enable", off)).at("enabled"), false) << off;
  }
  EXPECT_EQ(kv_flag(core->store, "remote_enabled"), false);
  EXPECT_EQ(call("tablets.log"), R"({"result":[]})");
}

TEST_F(TabletsTest, RelayAddress) {
  const std::string cloud_base = cloud->base_url();
  const struct {
    const char* relay; // null: unset
    bool allow;
    std::string cloud;
    std::string expected;
  } table[] = {
      // Outside a development run neither address is read from the environment.
      {"http://127.0.0.1:9/r", false, cloud_base,
       std::string(cloud::default_cloud_base) + "/v1/remote"},
      {"", true, cloud_base, cloud_base + "/v1/remote"},
      {"http://127.0.0.1:9/r/", true, cloud_base, "http://127.0.0.1:9/r/"},
      {nullptr, true, cloud_base + "//", cloud_base + "/v1/remote"},
  };
  for (const auto& row : table) {
    row.relay ? setenv("LANTERNIX_RELAY", row.relay, 1) : unsetenv("LANTERNIX_RELAY");
    row.allow ? setenv("LANTERNIX_ALLOW_ENV", "1", 1) : unsetenv("LANTERNIX_ALLOW_ENV");
    setenv("LANTERNIX_CLOUD", row.cloud.c_str(), 1);
    EXPECT_EQ(relay_endpoint(), row.expected) << (row.relay ? row.relay : "unset");
  }
  unsetenv("LANTERNIX_RELAY");
  setenv("LANTERNIX_ALLOW_ENV", "1", 1);
  setenv("LANTERNIX_CLOUD", cloud_base.c_str(), 1);
}

TEST_F(TabletsTest, SignedInTheHostStartsAndTheRelaysRefusalsShow) {
  set_language_english(true);
  sign_in_as("u1");
  const struct {
    testing::CloudFault fault;
    std::string error;
  } table[] = {
      {{200, R"({"hostId":""})", {}, -1}, "The relay did not register this computer (200)."},
      {{403, R"({"error":"forbidden"})", {}, -1},
       "The relay did not register this computer (forbidden)."},
      {{502, "<html>bad gateway</html>", {}, -1},
       "The relay did not register this computer (502)."},
  };
  for (const auto& row : table) {
    cloud->clear_faults();
    cloud->fail("POST /v1/remote/hosts", row.fault);
    const json::value status = status_when(
        [&](const json::value& seen) { return seen.at("error") == json::value(row.error); },
        [&] {
          EXPECT_EQ(result_of(call("tablets.enable", R"({"on":true})")).at("enabled"), true);
        });
    ASSERT_FALSE(status.is_null()) << row.error;
    EXPECT_EQ(status.at("running"), true);
    EXPECT_EQ(status.at("connected"), false);
    EXPECT_TRUE(std::regex_match(text_at(status, "fingerprintDigits"), std::regex("[0-9]{12}")));
  }
  // The registration carried the host key and a fresh secret, with the account's ticket.
  const auto posts = cloud->requests_of("POST /v1/remote/hosts");
  ASSERT_FALSE(posts.empty());
  const json::value body = posts.front().json();
  EXPECT_EQ(text_at(body, "pk").size(), 87u);
  EXPECT_EQ(text_at(body, "secret").size(), 43u);
  EXPECT_TRUE(posts.front().headers.at("authorization").starts_with("Bearer "));
  // Answers that need a pairing or a screen name the ones that are not there.
  EXPECT_EQ(call("tablets.allow", R"({"id":"nope"})"),
            R"({"error":{"code":"not_found","message":"This pairing request has already ended"}})");
  EXPECT_EQ(call("tablets.revoke", R"({"id":"nope"})"),
            R"({"error":{"code":"not_found","message":"No such tablet"}})");
  // Switched off, the host stays and says so.
  const json::value off = result_of(call("tablets.enable", R"({"on":false})"));
  EXPECT_EQ(off.at("running"), false);
  EXPECT_FALSE(off.at("fingerprint").is_null());
}

TEST_F(OnlineTabletsTest, TheLinkComesBackAfterTheRelaysFaults) {
  auto& relay = cloud->relay();
  const struct {
    std::string name;
    std::function<void()> fault;
    std::string error; // the status's error before the link is back
    std::string host;  // the host id once it is back
  } table[] = {
      {"closed", [&] { relay.close_host(4001, "maintenance"); }, "maintenance", "h1"},
      {"dropped", [&] { relay.drop_host(); }, "disconnected (1006)", "h1"},
      {"refused once",
       [&] {
         relay.refuse_host_upgrades(503);
         relay.close_host(4001, "again");
       },
       "The relay cannot be reached (Unexpected server response: 503).", "h1"},
      // A relay that forgot the host: registered again under a new id.
      {"forgotten",
       [&] {
         relay.forget_hosts();
         relay.close_host(4404, "unknown host");
       },
       "unknown host", "h2"},
  };
  for (const auto& row : table) {
    bool failed = false;
    const json::value back = status_when(
        [&](const json::value& seen) {
          if (seen.at("error") == json::value(row.error)) {
            failed = true;
            relay.refuse_host_upgrades(0);
          }
          return failed && seen.at("connected") == true;
        },
        row.fault);
    ASSERT_FALSE(back.is_null()) << row.name << ": "
                                 << json::serialize(result_of(call("tablets.status")));
    EXPECT_EQ(back.at("error"), nullptr) << row.name;
    EXPECT_EQ(text_at(back, "hostId"), row.host) << row.name;
  }
  EXPECT_EQ(relay.hosts().size(), 1u); // the forgotten one is gone
  EXPECT_TRUE(relay.host_online());
}

TEST_F(OnlineTabletsTest, SigningOutStopsTheLinkAndSigningInBringsItBack) {
  const json::value stopped =
      status_when([](const json::value& seen) { return seen.at("signedIn") == false; },
                  [&] { call("account.signOut"); });
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped.at("running"), false);
  EXPECT_EQ(stopped.at("connected"), false);
  EXPECT_EQ(stopped.at("enabled"), true); // the switch stays for the next sign-in
  const json::value back =
      status_when([](const json::value& seen) { return seen.at("connected") == true; },
                  [&] { sign_in_as("u1"); });
  ASSERT_FALSE(back.is_null()) << json::serialize(result_of(call("tablets.status")));
  EXPECT_EQ(back.at("running"), true);
  EXPECT_EQ(back.at("hostId"), online.at("hostId")); // the same account keeps its registration
}

TEST_F(TabletTest, ATabletPairsThroughTheRelayAndIsRevoked) {
  const std::string host_id = text_at(online, "hostId");
  ASSERT_EQ(cloud->relay().hosts().size(), 1u);
  EXPECT_EQ(cloud->relay().hosts().front().id, host_id);
  // The host socket carried its secret and the account's ticket as a subprotocol.
  const auto upgrades = cloud->relay().host_upgrades();
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.back().headers.at("x-remote-host-secret"),
            cloud->relay().hosts().front().secret);
  EXPECT_TRUE(
      upgrades.back().headers.at("sec-websocket-protocol").starts_with("lanternix.v1, ticket."));

  const json::value screen = paired_screen(*tablet);
  ASSERT_FALSE(screen.is_null());
  // Paired, the tablet closes its pairing socket itself; the relay answers with the code alone.
  const json::value closed = tablet->next("closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed.at("code"), 1000);

  // Revoked, its open channel is cut off and the screen is gone.
  tablet->command({{"cmd", "connect"}});
  ASSERT_FALSE(tablet->next("ready").is_null());
  const json::value after =
      result_of(call("tablets.revoke", json::serialize(json::object{{"id", screen.at("id")}})));
  EXPECT_EQ(after.at("screens"), json::array());
  const json::value ended = tablet->next("linkClosed");
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended.at("code"), "forbidden");
}

TEST_F(TabletTest, APairedTabletOutlastsARestartAndIsThenRevoked) {
  const json::value screen = connected_screen(*tablet);
  ASSERT_FALSE(screen.is_null());
  const std::size_t registrations = cloud->requests_of("POST /v1/remote/hosts").size();

  // The same identity and registration, no second one at the relay, and the tablet still paired.
  const json::value restarted = restarted_host();
  ASSERT_FALSE(restarted.is_null());
  for (const char* key : {"fingerprint", "fingerprintDigits", "hostId"}) {
    EXPECT_EQ(restarted.at(key), online.at(key)) << key;
  }
  EXPECT_EQ(cloud->requests_of("POST /v1/remote/hosts").size(), registrations);
  EXPECT_EQ(cloud->relay().hosts().size(), 1u);
  ASSERT_EQ(restarted.at("screens").as_array().size(), 1u);
  for (const char* key : {"id", "name", "pairedAt"}) {
    EXPECT_EQ(restarted.at("screens").at(0).at(key), screen.at(key)) << key;
  }

  // Revoked after the restart, its connection from before the restart is cut off too, and it
  // stays gone across the next restart.
  const json::value after =
      result_of(call("tablets.revoke", json::serialize(json::object{{"id", screen.at("id")}})));
  EXPECT_EQ(after.at("screens"), json::array());
  const json::value cut = tablet->next("linkClosed");
  ASSERT_FALSE(cut.is_null());
  EXPECT_EQ(cut.at("code"), "relay_closed");
  const json::value again = restarted_host();
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again.at("screens"), json::array());
  EXPECT_EQ(again.at("fingerprint"), online.at("fingerprint"));
}

TEST_F(TabletTest, APairedTabletDrivesTheCoreThroughItsChannel) {
  CONN_SERVER_OR_SKIP(postgres());
  const json::value screen = paired_screen(*tablet);
  ASSERT_FALSE(screen.is_null());

  // The handshake keys the channel: the tablet's first ping brings the host's line, then the
  // pong, and the computer shows the screen online.
  const json::value shown = status_when(
      [](const json::value& seen) {
        const auto& screens = seen.at("screens").as_array();
        return !screens.empty() && screens.at(0).at("online") == true;
      },
      [&] {
        tablet->command({{"cmd", "connect"}});
      });
  ASSERT_FALSE(shown.is_null());
  const json::value host_line = tablet->next("channel");
  ASSERT_FALSE(host_line.is_null());
  EXPECT_EQ(host_line.at("message"),
            (json::object{{"t", "host"}, {"name", online.at("name")}, {"platform", "linux"}}));
  const json::value pong = tablet->next("channel");
  ASSERT_FALSE(pong.is_null());
  EXPECT_EQ(pong.at("message"), (json::object{{"t", "pong"}}));
  ASSERT_FALSE(tablet->next("ready").is_null());

  // Requests: the gateway's one route, its refusals, and the host's own routes.
  const struct {
    json::object command;
    std::int64_t status;
    const char* body; // the answer's JSON, or only the part named by `member`
    const char* member;
  } cases[] = {
      {{{"cmd", "request"}, {"method", "GET"}, {"path", "/rpc"}},
       405,
       R"({"error":{"code":"bad_request","message":"POST /rpc"}})",
       ""},
      {{{"cmd", "request"}, {"method", "POST"}, {"path", "/RPC"}, {"body", "{}"}},
       404,
       R"({"error":{"code":"not_found","message":"no route /RPC"}})",
       ""},
      {{{"cmd", "request"}, {"method", "post"}, {"path", "/rpc?x=1"}, {"body", "[]"}},
       400,
       R"({"error":{"code":"bad_request","message":"missing method"}})",
       ""},
      {{{"cmd", "request"}, {"method", "GET"}, {"path", "/_remote/"}},
       404,
       R"({"error":"no_route","message":"No such route."})",
       ""},
      {{{"cmd", "request"},
        {"method", "PUT"},
        {"path", "/_remote/screen"},
        {"body", R"({"signPub":"AQ"})"}},
       400,
       R"({"error":"bad_key","message":"Bad signing key."})",
       ""},
      {{{"cmd", "request"},
        {"method", "PUT"},
        {"path", "/_remote/screen"},
        {"body", R"({"push":{"platform":"apns","token":""}})"}},
       400,
       R"({"error":"bad_push","message":"Bad push registration."})",
       ""},
      {{{"cmd", "request"}, {"method", "DELETE"}, {"path", "/_remote/screens/knone"}},
       404,
       R"({"error":"no_screen","message":"No such screen."})",
       ""},
      {{{"cmd", "rpc"}, {"method", "tablets.status"}},
       200,
       R"({"code":"local_only","message":"Pairing or removing devices, and joining or leaving a team, is only done on the computer (use Lanternix on the computer).","data":{"method":"tablets.status","reason":"pairing"}})",
       "error"},
      {{{"cmd", "rpc"},
        {"method", "prefs.set"},
        {"params", {{"patch", {{"agentShell", "x"}, {"claudePath", "y"}}}}}},
       200,
       R"({"method":"prefs.set","reason":"claude_cli"})",
       "data"},
      {{{"cmd", "rpc"},
        {"method", "prefs.set"},
        {"params",
         {{"patch",
           {{"autoLimit", {{"on", true}, {"rows", 50}}}, {"confirmWritesInTest", false}}}}}},
       200,
       R"({"method":"prefs.set","reason":"settings"})",
       "data"},
      {{{"cmd", "rpc"},
        {"method", "prefs.set"},
        {"params", {{"patch", {{"toolsPrompted", true}}}}}},
       200,
       R"({"method":"prefs.set","reason":"settings"})",
       "data"},
      {{{"cmd", "rpc"}, {"method", "no.such"}},
       200,
       R"({"method":"no.such","reason":"computer"})",
       "data"},
      {{{"cmd", "rpc"}, {"method", "export"}, {"params", {{"inline", 1}}}},
       200,
       R"({"method":"export","reason":"computer"})",
       "data"},
  };
  for (const auto& c : cases) {
    std::int64_t status = 0;
    json::value body = answer_to(*tablet, c.command, status);
    EXPECT_EQ(status, c.status) << json::serialize(c.command);
    json::value got = body;
    if (std::string_view(c.member) == "error") {
      got = body.at("error");
    } else if (std::string_view(c.member) == "data") {
      got = body.at("error").at("data");
    }
    EXPECT_EQ(got, json::parse(c.body)) << json::serialize(c.command);
  }
  std::int64_t status = 0;
  // What the tablet's own page changes goes through; the refusals above changed nothing.
  const json::value prefs = answer_to(
      *tablet,
      {{"cmd", "rpc"},
       {"method", "prefs.set"},
       {"params",
        {{"patch", {{"autoLimit", {{"on", true}, {"rows", 50}}}, {"fastModel", "sonnet"}}}}}},
      status);
  EXPECT_EQ(prefs.at("result").at("autoLimit").at("rows"), 50) << json::serialize(prefs);
  EXPECT_EQ(prefs.at("result").at("confirmWritesInTest"), true);
  EXPECT_EQ(prefs.at("result").at("toolsPrompted"), false);
  const json::value state = answer_to(*tablet, {{"cmd", "rpc"}, {"method", "app.state"}}, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(state.at("result").at("remote"), true);
  const json::value info = answer_to(
      *tablet, {{"cmd", "request"}, {"method", "GET"}, {"path", "/_remote/info"}}, status);
  EXPECT_EQ(info.at("protocol"), 2);
  EXPECT_EQ(info.at("screen").at("id"), screen.at("id"));
  EXPECT_EQ(info.at("fingerprint"), online.at("fingerprint"));

  // The host's log as the tablet's page reads it: the refusals above, newest first, each with
  // its method, and before them this connection, still open.
  const std::vector<std::string> logged_refusals{"export",    "no.such",   "prefs.set",
                                                 "prefs.set", "prefs.set", "tablets.status"};
  tablet->command({{"cmd", "log"}, {"limit", logged_refusals.size() + 1}});
  const json::value log = tablet->next("log");
  ASSERT_FALSE(log.is_null());
  const json::array& entries = log.at("entries").as_array();
  ASSERT_EQ(entries.size(), logged_refusals.size() + 1) << json::serialize(log);
  for (std::size_t i = 0; i < logged_refusals.size(); ++i) {
    EXPECT_EQ(entries.at(i).at("kind"), "refused");
    EXPECT_EQ(entries.at(i).at("outcome"), json::value(logged_refusals[i]));
    EXPECT_EQ(entries.at(i).at("screen"), screen.at("id"));
  }
  EXPECT_EQ(entries.back().at("kind"), "channel");
  EXPECT_EQ(entries.back().at("screen"), screen.at("id"));
  EXPECT_EQ(entries.back().at("disconnectedAt"), nullptr);

  // A query on PostgreSQL, from the tablet's own workspace.
  const json::value env = answer_to(
      *tablet, {{"cmd", "rpc"}, {"method", "env.save"}, {"params", {{"env", {{"name", "dev"}}}}}},
      status);
  const auto& server = *postgres();
  const json::value conn = answer_to(*tablet,
                                     {{"cmd", "rpc"},
                                      {"method", "conn.save"},
                                      {"params",
                                       {{"conn",
                                         {{"envId", env.at("result").at("id")},
                                          {"name", "pg"},
                                          {"kind", "postgres"},
                                          {"host", "127.0.0.1"},
                                          {"port", server.port()},
                                          {"readUser", server.user()}}},
                                        {"secrets", {{"readPassword", server.password()}}}}}},
                                     status);
  ASSERT_TRUE(conn.at("result").is_object()) << json::serialize(conn);
  const json::value run = answer_to(*tablet,
                                    {{"cmd", "rpc"},
                                     {"method", "run"},
                                     {"params",
                                      {{"connId", conn.at("result").at("id")},
                                       {"stmt", "select 40 + 2 as answer"},
                                       {"tabId", "t1"}}}},
                                    status);
  EXPECT_NE(json::serialize(run).find("42"), std::string::npos) << json::serialize(run);

  // Streams: the core's events on "/events", and no other.
  tablet->command({{"cmd", "stream"}, {"id", 1}, {"path", "/events"}});
  const json::value opened = tablet->next("stream");
  ASSERT_FALSE(opened.is_null());
  EXPECT_EQ(opened.at("kind"), "open");
  core->events->emit_unscoped("tablet.probe", json::object{{"n", 1}});
  while (true) {
    const json::value event = tablet->next("stream");
    ASSERT_FALSE(event.is_null());
    if (event.at("kind") == "text" &&
        json::parse(event.at("data").as_string()).at("name") == "tablet.probe") {
      EXPECT_EQ(json::parse(event.at("data").as_string()).at("payload"), (json::object{{"n", 1}}));
      break;
    }
  }
  for (const char* path : {"/nothing", "/_remote/screens"}) {
    tablet->command({{"cmd", "stream"}, {"id", 2}, {"path", path}});
    json::value closed;
    do {
      closed = tablet->next("stream");
      ASSERT_FALSE(closed.is_null()) << path;
    } while (closed.at("id") != 2);
    EXPECT_EQ(closed.at("kind"), "close") << path;
    EXPECT_EQ(closed.at("code"), 4404) << path;
    EXPECT_EQ(closed.at("reason"), "No such stream.") << path;
  }

  // Registered for pushes over its own route, it is reached through the relay's push.
  const json::value registered =
      put_screen(*tablet, {{"push", {{"platform", "relay"}, {"token", "t"}}}}, status);
  EXPECT_EQ(registered.at("screen").at("push"), true) << json::serialize(registered);
  std::shared_ptr<RemoteHost> host;
  {
    std::shared_lock lock(core->remote.mutex);
    host = core->remote.host;
  }
  auto pushed = asio::co_spawn(pool,
                               push_to_screens(host, "lanternix.approval", "a1",
                                               {*find_screen(*host, text_at(screen, "id"))}),
                               asio::use_future)
                    .get();
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  EXPECT_EQ(pushed->sent, std::vector<std::string>{text_at(screen, "id")});
  const auto pushes = cloud->relay().pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(
      pushes[0].at("targets"),
      (json::array{json::object{
          {"screen", screen.at("id")}, {"platform", "relay"}, {"token", ""}, {"sandbox", false}}}));
  // Notifications switched off on the tablet: its page hands the host no registration, and the
  // host keeps none.
  tablet->command({{"cmd", "push"}, {"push", nullptr}});
  ASSERT_FALSE(tablet->next("pushed").is_null());
  EXPECT_FALSE(find_screen(*host, text_at(screen, "id"))->push.has_value());

  // Removed on the computer, the tablet is told who removed it and cut off; it may not come back.
  result_of(call("tablets.revoke", json::serialize(json::object{{"id", screen.at("id")}})));
  const json::value ended = tablet->next("linkClosed");
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended.at("code"), "forbidden");
  EXPECT_EQ(ended.at("by"), "computer");
  tablet->command({{"cmd", "connect"}});
  const json::value refused = tablet->next("failed");
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused.at("code"), "not_paired");
}

// The relay's pushes once there are at least `count` of them; fewer when none came in time.
std::vector<json::object> pushes_when(lanternix::testing::CloudStandIn& cloud, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + answer_limit;
  auto pushes = cloud.relay().pushes();
  while (pushes.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pushes = cloud.relay().pushes();
  }
  return pushes;
}

// The core's stop ends remote access before it returns: the notice loop, the open channel and
// its stream with the app's side of it. Nothing listens on the host's broadcasts or, for the
// tablet, on the core's events any more: no task of the host is left for the runtime's workers,
// where it would keep the host and, through a tablet's request, the core.
TEST_F(TabletTest, TheCoresStopEndsTheHostsTasksChannelsAndStreams) {
  ASSERT_FALSE(connected_screen(*tablet).is_null());
  const auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  const std::size_t listeners = core->event_sender.receiver_count();
  tablet->command({{"cmd", "stream"}, {"id", 1}, {"path", "/events"}});
  const json::value opened = tablet->next("stream");
  ASSERT_FALSE(opened.is_null());
  EXPECT_EQ(opened.at("kind"), "open");
  EXPECT_EQ(core->event_sender.receiver_count(), listeners + 1);
  EXPECT_GT(host->events.receiver_count(), 0u);
  EXPECT_GT(host->notices.receiver_count(), 0u);

  ASSERT_TRUE(stop_core_before_exit(core, pool.get_executor(), std::chrono::seconds(30)));
  EXPECT_EQ(host->events.receiver_count(), 0u);
  EXPECT_EQ(host->notices.receiver_count(), 0u);
  EXPECT_EQ(core->event_sender.receiver_count(), listeners);
  // A second stop (a quit from the tray after the window's) finds the link ended and returns.
  EXPECT_TRUE(stop_core_before_exit(core, pool.get_executor(), std::chrono::seconds(30)));
}

// A stream the tablet opens once the core has begun to shut down (its host closing, the core
// still there) is told the program is ending, not that there is no such stream.
TEST_F(TabletTest, AStreamOpenedWhileTheCoreShutsDownIsToldSo) {
  ASSERT_FALSE(connected_screen(*tablet).is_null());
  const auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  // The shut-down's mark, with the channel still up as it is for a stream opened just before.
  host->closing.set(true);
  tablet->command({{"cmd", "stream"}, {"id", 1}, {"path", "/events"}});
  EXPECT_EQ(tablet->next("stream"), (json::object{{"event", "stream"},
                                                  {"id", 1},
                                                  {"kind", "close"},
                                                  {"code", 4503},
                                                  {"reason", "Lanternix is shutting down."}}));
}

// The other paired screens hear by push of a newly allowed tablet and of a removed one.
TEST_F(TabletTest, TheOtherScreensHearOfAPairingAndARemovalByPush) {
  const json::value first_screen = connected_screen(*tablet);
  ASSERT_FALSE(first_screen.is_null());
  std::int64_t status = 0;
  const json::value registered =
      put_screen(*tablet, {{"push", {{"platform", "relay"}, {"token", "t"}}}}, status);
  ASSERT_EQ(registered.at("screen").at("push"), true) << json::serialize(registered);
  const json::array first_only{json::object{
      {"screen", first_screen.at("id")}, {"platform", "relay"}, {"token", ""}, {"sandbox", false}}};

  const auto second = new_tablet();
  ASSERT_TRUE(second) << "the second test tablet did not start";
  const json::value second_screen = paired_screen(*second);
  ASSERT_FALSE(second_screen.is_null());
  auto pushes = pushes_when(*cloud, 1);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].at("kind"), "remote.paired");
  EXPECT_EQ(pushes[0].at("id"), second_screen.at("id"));
  EXPECT_EQ(pushes[0].at("targets"), first_only);

  result_of(call("tablets.revoke", json::serialize(json::object{{"id", second_screen.at("id")}})));
  pushes = pushes_when(*cloud, 2);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].at("kind"), "remote.revoked");
  EXPECT_EQ(pushes[1].at("id"), second_screen.at("id"));
  EXPECT_EQ(pushes[1].at("targets"), first_only);
}

// The names the connection log keeps for one device: a request of it the computer denied, then
// the pairing it allowed and its channel, as a screen first names itself (with the signing key
// it pins) and then renames itself.
TEST_F(TabletTest, AScreensFirstNameReachesItsPairingEntryAndALaterOneOnlyItsOpenChannel) {
  const json::value asking =
      status_when([](const json::value& seen) { return !seen.at("pairings").as_array().empty(); },
                  [&] {
                    tablet->command({{"cmd", "pair"}});
                  });
  ASSERT_FALSE(asking.is_null());
  result_of(call("tablets.deny",
                 json::serialize(json::object{{"id", asking.at("pairings").at(0).at("id")}})));
  ASSERT_FALSE(tablet->next("failed").is_null());
  const json::value screen = connected_screen(*tablet);
  ASSERT_FALSE(screen.is_null());
  const std::string paired_name = text_at(screen, "name");

  // Newest first: kind, outcome and name of each of the device's entries.
  const auto names_in_log = [&] {
    std::vector<std::string> rows;
    const json::value log = result_of(call("tablets.log"));
    for (const json::value& entry : log.as_array()) {
      if (entry.at("screen") == screen.at("id")) {
        const json::value& outcome = entry.at("outcome");
        rows.push_back(fmt::format("{} {} {}", text_at(entry, "kind"),
                                   outcome.is_string() ? text_at(entry, "outcome") : "-",
                                   text_at(entry, "screenName")));
      }
    }
    return rows;
  };
  const struct {
    json::object body;
    std::vector<std::string> log;
  } steps[] = {
      {{{"name", "Kitchen iPad"}, {"signPub", tablet->signing_key()}},
       {"channel - Kitchen iPad", "pairing allowed Kitchen iPad", "pairing denied " + paired_name}},
      // Trimmed of Unicode white space, as the name it paired with.
      {{{"name", "\u3000Hall iPad\u2003"}},
       {"channel - Hall iPad", "pairing allowed Kitchen iPad", "pairing denied " + paired_name}},
  };
  for (const auto& step : steps) {
    std::int64_t status = 0;
    const json::value answer = put_screen(*tablet, step.body, status);
    ASSERT_EQ(status, 200) << json::serialize(answer);
    EXPECT_EQ(names_in_log(), step.log) << json::serialize(step.body);
  }
}

TEST_F(OnlineTabletsTest, FramesOutOfTurnOrPlaceEndTheChannel) {
  auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  const auto device = raw_screen(*host, "kraw");
  const std::string address = tablet_address(online, "kraw");

  // In turn, a ping brings the host's line, then the pong; an empty frame opens too.
  {
    RawTablet tablet(pool, address);
    ASSERT_EQ(tablet.handshake(*host, device, "kraw").at("text").at("op"), "hs2");
    tablet.socket.send_binary(tablet.send->seal({}));
    tablet.socket.send_binary(tablet.frame(R"({"t":"ping"})"));
    EXPECT_EQ(tablet.next_message(),
              (json::object{{"t", "host"}, {"name", online.at("name")}, {"platform", "linux"}}));
    EXPECT_EQ(tablet.next_message(), (json::object{{"t", "pong"}}));
  }

  // The handshake's own refusals.
  {
    RawTablet tablet(pool, address);
    EXPECT_EQ(tablet.handshake(*host, device, "kraw", 32),
              (json::object{{"close", 4000}, {"reason", "Handshake failed."}}));
    RawTablet stranger(pool, tablet_address(online, "kgone"));
    const json::value unpaired = stranger.handshake(*host, device, "kgone");
    ASSERT_FALSE(unpaired.is_null());
    EXPECT_EQ(unpaired.at("text").at("op"), "unpaired");
  }

  const std::string ping = R"({"t":"ping"})";
  const struct {
    const char* what;
    std::function<std::vector<remote::Bytes>(RawTablet&)> frames;
  } cases[] = {
      {"replayed",
       [&](RawTablet& t) {
         auto first = t.frame(ping);
         return std::vector<remote::Bytes>{first, first};
       }},
      {"skipped counter",
       [&](RawTablet& t) {
         auto first = t.frame(ping);
         (void)t.frame(ping);
         return std::vector<remote::Bytes>{first, t.frame(ping)};
       }},
      {"host-to-tablet label",
       [&](RawTablet& t) {
         remote::FrameCipher reflected(t.key, remote::host_to_client_label);
         return std::vector<remote::Bytes>{reflected.seal(remote::message_plaintexts(ping)[0])};
       }},
      {"23 bytes after the channel id",
       [](RawTablet&) { return std::vector<remote::Bytes>{remote::Bytes(23, 0)}; }},
      {"a message of 4097 parts",
       [](RawTablet& t) {
         std::vector<remote::Bytes> parts;
         for (std::size_t i = 0; i <= remote::message_parts_limit; ++i) {
           parts.push_back(t.send->seal(remote::Bytes{remote::kind_more_parts, ' '}));
         }
         return parts;
       }},
  };
  for (const auto& c : cases) {
    RawTablet tablet(pool, address);
    ASSERT_EQ(tablet.handshake(*host, device, "kraw").at("text").at("op"), "hs2") << c.what;
    const json::value offline = status_when(
        [](const json::value& seen) {
          for (const auto& view : seen.at("screens").as_array()) {
            if (view.at("id") == "kraw") {
              return view.at("online") == false;
            }
          }
          return false;
        },
        [&] {
          for (auto& frame : c.frames(tablet)) {
            tablet.socket.send_binary(std::move(frame));
          }
        });
    ASSERT_FALSE(offline.is_null()) << c.what;
    json::value item;
    do {
      item = tablet.socket.next_item();
      ASSERT_FALSE(item.is_null()) << c.what;
    } while (!item.as_object().contains("close"));
    EXPECT_EQ(item, (json::object{{"close", 4000}, {"reason", "A frame failed to decrypt."}}))
        << c.what;
    const json::value log = result_of(call("tablets.log"));
    ASSERT_FALSE(log.as_array().empty()) << c.what;
    EXPECT_EQ(log.at(0).at("outcome"), "bad frame") << c.what;
  }
}

TEST_F(OnlineTabletsTest, PairingRequestsThatCannotGoOnAreRefused) {
  RelaySocket tablet(pool, tablet_address(online, "kraw"));
  ASSERT_TRUE(tablet.open());
  ASSERT_EQ(op_and_reason(tablet.next()), "ready");

  const remote::PublicKeyBytes key = remote::generate_key_pair().public_key;
  remote::PublicKeyBytes compressed_form = key;
  compressed_form[0] = 0x02;
  remote::PublicKeyBytes off_curve{}; // (1, 1): 1 ≠ 1 − 3 + b
  off_curve[0] = 0x04;
  off_curve[32] = 1;
  off_curve[64] = 1;
  // The relay's answer to a "pair" with the key member `pk` (none: without one).
  const auto answer_to_pair = [&](std::optional<json::value> pk) {
    json::object message{{"op", "pair"}};
    if (pk) {
      message["pk"] = *pk;
    }
    tablet.send(message);
    return op_and_reason(tablet.next());
  };
  const json::value good(remote::b64url(key));
  const std::string bad_key = "pair-denied: Bad device key.";
  const struct {
    std::string name;
    std::function<std::string()> attempt;
    std::string expected;
  } table[] = {
      {"no key", [&] { return answer_to_pair(std::nullopt); }, bad_key},
      {"64 bytes",
       [&] { return answer_to_pair(json::value(remote::b64url(seal::ByteView(key).first(64)))); },
       bad_key},
      {"65 bytes beginning with 0x02",
       [&] { return answer_to_pair(json::value(remote::b64url(compressed_form))); }, bad_key},
      {"a point off the curve",
       [&] { return answer_to_pair(json::value(remote::b64url(off_curve))); }, bad_key},
      {"not base64url", [&] { return answer_to_pair(json::value("@@@@")); }, bad_key},
      {"a number", [&] { return answer_to_pair(json::value(7)); }, bad_key},
      // Allowed before the tablet sent its nonce: no code has been shown, so there is nothing
      // the person could have compared.
      {"allowed before the nonce",
       [&] {
         EXPECT_EQ(answer_to_pair(good), "pair-commit");
         const auto waiting = waiting_pairings();
         return waiting.empty()
                    ? std::string("(none waiting)")
                    : call("tablets.allow", json::serialize(json::object{{"id", waiting.back()}}));
       },
       R"({"error":{"code":"not_found","message":"This pairing request has already ended"}})"},
      {"a 21st request",
       [&] {
         for (std::size_t waiting = waiting_pairings().size(); waiting < 20; ++waiting) {
           EXPECT_EQ(answer_to_pair(good), "pair-commit");
         }
         return answer_to_pair(good);
       },
       "pair-denied: Too many pairing requests. Try again later."},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.attempt(), row.expected) << row.name;
  }
  // Only the 20 accepted requests were logged. The one allowed too early still waits; denying it
  // makes room for the next.
  const json::value log = result_of(call("tablets.log"));
  EXPECT_EQ(log.as_array().size(), 20u);
  const auto waiting = waiting_pairings();
  ASSERT_EQ(waiting.size(), 20u);
  result_of(call("tablets.deny", json::serialize(json::object{{"id", waiting.front()}})));
  EXPECT_EQ(op_and_reason(tablet.next()), "pair-denied: Not allowed on the computer.");
  EXPECT_EQ(answer_to_pair(good), "pair-commit");
}

// A pairing tablet's name and platform lose any Unicode white space at their ends, as the person
// at the computer sees them and as the connection log keeps them.
TEST_F(OnlineTabletsTest, APairingsNameAndPlatformAreTrimmedOfUnicodeWhiteSpace) {
  RelaySocket tablet(pool, tablet_address(online, "kspaced"));
  ASSERT_TRUE(tablet.open());
  ASSERT_EQ(op_and_reason(tablet.next()), "ready");
  tablet.send({{"op", "pair"},
               {"pk", remote::b64url(remote::generate_key_pair().public_key)},
               {"name", "\u3000Hall iPad\u00a0\n"},
               {"platform", "\u2003ios\u3000"}});
  ASSERT_EQ(op_and_reason(tablet.next()), "pair-commit");
  const json::value log = result_of(call("tablets.log"));
  ASSERT_EQ(log.as_array().size(), 1u);
  EXPECT_EQ(text_at(log.at(0), "screenName"), "Hall iPad");

  remote::PairingNonce nonce{};
  nonce.fill(0x42);
  const json::value asking =
      status_when([](const json::value& seen) { return !seen.at("pairings").as_array().empty(); },
                  [&] {
                    tablet.send({{"op", "pair-nonce"}, {"n", remote::b64url(nonce)}});
                  });
  ASSERT_FALSE(asking.is_null());
  const json::value& shown = asking.at("pairings").at(0);
  EXPECT_EQ(text_at(shown, "name"), "Hall iPad");
  EXPECT_EQ(text_at(shown, "platform"), "ios");
}

TEST_F(TabletTest, APairedTabletAnswersAnOutsideClientsWriteWithItsSignedDecision) {
  CONN_SERVER_OR_SKIP(postgres());
  const json::value screen = connected_screen(*tablet);
  ASSERT_FALSE(screen.is_null());
  std::int64_t status = 0;
  // The screen pins its signing key and asks for pushes through the relay.
  const json::value pinned = put_screen(
      *tablet,
      {{"signPub", tablet->signing_key()}, {"push", {{"platform", "relay"}, {"token", ""}}}},
      status);
  ASSERT_EQ(status, 200) << json::serialize(pinned);

  // A connection that writes, and an outside client's token for the MCP server.
  const auto& server = *postgres();
  auto rpc = [&](std::string method, json::object params) {
    return answer_to(*tablet, {{"cmd", "rpc"}, {"method", method}, {"params", params}}, status);
  };
  const json::value env = rpc("env.save", {{"env", {{"name", "dev"}}}});
  const json::value conn = rpc(
      "conn.save",
      {{"conn",
        {{"envId", env.at("result").at("id")},
         {"name", "pg"},
         {"kind", "postgres"},
         {"host", "127.0.0.1"},
         {"port", server.port()},
         {"readUser", server.user()},
         {"writeUser", server.user()}}},
       {"secrets", {{"readPassword", server.password()}, {"writePassword", server.password()}}}});
  ASSERT_TRUE(conn.at("result").is_object()) << json::serialize(conn);
  const std::string table = fmt::format("tablet_writes_{}", now_ms());
  const std::string update = "CREATE TABLE " + table + " AS SELECT 42 AS n";
  auto calling = outside_execute(R"({"name":"Claude Code"})", "dev/pg", update);

  // The tablet sees the waiting write, is told of it by push, and allows it with its key.
  const json::value pending =
      first_pending([&] { return rpc("approval.pending", {}).at("result"); });
  ASSERT_TRUE(pending.is_object()) << "no approval came";
  const std::string id = text_at(pending, "id");
  const json::object context{
      {"host", online.at("hostId")}, {"product", "lanternix"}, {"screen", screen.at("id")}};
  auto signed_answer = [&](std::string decision) {
    return tablet->sign(json::object{{"kind", "lanternix.approval"},
                                     {"id", id},
                                     {"decision", decision},
                                     {"extra", pending.at("sign").at("extra")}},
                        context);
  };
  const json::value unsigned_answer = rpc("approval.answer", {{"id", id}, {"decision", "allow"}});
  EXPECT_EQ(unsigned_answer.at("error").at("code"), "signature_required");
  const json::value answered =
      rpc("approval.answer",
          {{"id", id}, {"decision", "allow"}, {"signature", signed_answer("allow")}});
  ASSERT_TRUE(answered.at("result").is_object()) << json::serialize(answered);
  EXPECT_EQ(answered.at("result").at("state"), "allowed");
  EXPECT_EQ(answered.at("result").at("answeredBy").at("screen").at("id"), screen.at("id"));
  const json::value seen = calling.get();
  EXPECT_EQ(seen.at("call").at("isError"), false) << json::serialize(seen);
  const json::value read = rpc("run", {{"connId", conn.at("result").at("id")},
                                       {"stmt", "SELECT n + 1 AS answer FROM " + table},
                                       {"tabId", "t1"}});
  EXPECT_NE(json::serialize(read).find("[[43]]"), std::string::npos) << json::serialize(read);
  const auto pushes = cloud->relay().pushes();
  ASSERT_FALSE(pushes.empty());
  EXPECT_EQ(pushes.back().at("kind"), "lanternix.approval");
  EXPECT_EQ(pushes.back().at("id"), json::value(id));
}

// A relay lying in its plain messages pairs nobody. Posing as the computer with a key of its own
// and a made-up "pair-ok", it never reaches the computer, and even a person who confirms a code the
// computer does not show gets a refusal; swapping in its own key after the person compared the
// codes ends the pairing the real computer allowed. Neither leaves the tablet a key.
TEST_F(TabletTest, ARelayThatLiesAtPairingPairsNobody) {
  auto& relay = cloud->relay();
  const struct {
    const char* what;
    std::function<void(bool)> fault;
    bool computer_asked;
    const char* code;
  } cases[] = {
      {"posing as the computer", [&](bool on) { relay.pose_as_host(on); }, false, "unproven"},
      {"a second commitment after the comparison",
       [&](bool on) { relay.recommit_before_pair_ok(on); }, true, "commit_mismatch"},
  };
  for (const auto& c : cases) {
    c.fault(true);
    tablet->command({{"cmd", "pair"}});
    ASSERT_FALSE(tablet->next("code").is_null()) << c.what;
    tablet->command({{"cmd", "confirm"}});
    // The computer stored the code before it revealed its nonce, so it shows it by now, if asked.
    const json::value shown = result_of(call("tablets.status")).at("pairings");
    ASSERT_EQ(shown.as_array().size(), c.computer_asked ? 1u : 0u) << c.what;
    if (c.computer_asked) {
      result_of(call("tablets.allow", json::serialize(json::object{{"id", shown.at(0).at("id")}})));
    }
    const json::value ended = tablet->next_of({"pinned", "allowed", "failed"});
    ASSERT_FALSE(ended.is_null()) << c.what;
    EXPECT_EQ(text_at(ended, "event"), "failed") << c.what;
    EXPECT_EQ(text_at(ended, "code"), c.code) << c.what;
    c.fault(false);
    if (!c.computer_asked) {
      EXPECT_EQ(result_of(call("tablets.log")), json::array()) << c.what;
    }
  }
  // With nothing kept, the tablet has no channel to open. The computer that allowed the swapped
  // pairing removes that screen, and the honest pairing then passes.
  tablet->command({{"cmd", "connect"}});
  EXPECT_EQ(tablet->next("failed").at("code"), "not_paired");
  const json::value status = result_of(call("tablets.status"));
  for (const json::value& screen : status.at("screens").as_array()) {
    result_of(call("tablets.revoke", json::serialize(json::object{{"id", screen.at("id")}})));
  }
  EXPECT_FALSE(connected_screen(*tablet).is_null());
}

// A relay that knows the protocol poses as the computer with a "pair-ok" its own key truly proves.
// The tablet still waits for the person, who sees no code on the computer and cancels: nothing is
// kept, and the computer never heard of it.
TEST_F(TabletTest, APairingTheRelayProvesItselfWaitsForThePerson) {
  cloud->relay().pose_as_host_with_own_proof(true);
  tablet->command({{"cmd", "pair"}});
  ASSERT_FALSE(tablet->next("code").is_null());
  ASSERT_FALSE(tablet->next("allowed").is_null());
  EXPECT_EQ(result_of(call("tablets.status")).at("pairings"), json::array());
  tablet->command({{"cmd", "cancel"}});
  EXPECT_EQ(tablet->next_of({"pinned", "failed"}),
            (json::object{
                {"event", "failed"}, {"code", "cancelled"}, {"message", "Pairing cancelled."}}));
  cloud->relay().pose_as_host_with_own_proof(false);
  tablet->command({{"cmd", "connect"}});
  EXPECT_EQ(tablet->next("failed").at("code"), "not_paired");
  EXPECT_EQ(result_of(call("tablets.log")), json::array());
}

// The relay's plain "unpaired" is no word of the computer's: the tablet keeps the computer's key,
// says the computer does not recognise it, and its channel opens again once the relay stops.
TEST_F(TabletTest, ARelaysUnpairedLeavesThePairingInPlace) {
  const json::value screen = paired_screen(*tablet);
  ASSERT_FALSE(screen.is_null());
  cloud->relay().answer_unpaired(true);
  tablet->command({{"cmd", "connect"}});
  const json::value refused = tablet->next("failed");
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused, (json::object{{"event", "failed"},
                                   {"code", "not_paired"},
                                   {"message", "The computer does not recognise this tablet."}}));
  cloud->relay().answer_unpaired(false);
  tablet->command({{"cmd", "connect"}});
  EXPECT_FALSE(tablet->next("ready").is_null());
  EXPECT_EQ(result_of(call("tablets.status")).at("screens").as_array().size(), 1u);
}

// A new name of the computer reaches the tablets already talking to it, trimmed of any Unicode
// white space; the same name padded, or only white space, changes nothing and tells nobody.
TEST_F(TabletTest, ARenameReachesTheOpenChannels) {
  ASSERT_FALSE(paired_screen(*tablet).is_null());
  auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  // Whose computer this is comes with the channel's first message, before the channel is ready.
  tablet->command({{"cmd", "connect"}});
  const json::value first = tablet->next_of({"channel", "ready"});
  ASSERT_EQ(first.at("event"), "channel");
  EXPECT_EQ(first.at("message"),
            (json::object{{"t", "host"},
                          {"name", text_at(result_of(call("tablets.status")), "name")},
                          {"platform", "linux"}}));
  EXPECT_FALSE(tablet->next("ready").is_null());
  // The channel's messages but the keep-alive answers.
  const auto next_message = [&] {
    json::value event;
    do {
      event = tablet->next("channel");
    } while (!event.is_null() && event.at("message").at("t") == "pong");
    return event.is_null() ? event : event.at("message");
  };
  const struct {
    const char* given;
    bool changed;
  } names[] = {
      {"\u3000\u00a0Studio Mac\u2003\n", true},
      {" Studio Mac\u3000", false},
      {"\u2028\u00a0 ", false},
  };
  for (const auto& name : names) {
    EXPECT_EQ(rename_host(*host, name.given), name.changed) << name.given;
  }
  EXPECT_EQ(next_message(),
            (json::object{{"t", "host"}, {"name", "Studio Mac"}, {"platform", "linux"}}));
  // Nothing more followed: the next message is the answer to this request.
  tablet->command({{"cmd", "request"}, {"id", 1}, {"method", "GET"}, {"path", "/_remote/info"}});
  EXPECT_EQ(next_message().at("t"), "res");
  EXPECT_EQ(text_at(result_of(call("tablets.status")), "name"), "Studio Mac");
}

// What one tablet may have the computer hold of its unfinished messages counts across all its
// channels: a second channel of the same device whose request goes past the share has the rest
// of it dropped and is answered that it was too large, yet goes on; the first still finishes its
// message, and the share comes back once the message is whole.
TEST_F(OnlineTabletsTest, OneTabletsUnfinishedMessagesShareOneLimitAcrossItsChannels) {
  auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  const auto [first, second] = two_raw_channels(*host, "kbig");
  ASSERT_TRUE(first && second);
  // More than half the share on each channel, in full parts of a message that is one JSON text.
  const std::size_t part = remote::frame_part_size;
  const std::size_t parts = tablet_inflight_limit / part / 2 + 2;
  const auto more = [&](RawTablet& tablet, std::size_t count, std::string_view start) {
    for (std::size_t i = 0; i < count; ++i) {
      remote::Bytes plain(part + 1, ' ');
      plain[0] = remote::kind_more_parts;
      if (i == 0) {
        std::copy(start.begin(), start.end(), plain.begin() + 1);
      }
      tablet.socket.send_binary(tablet.send->seal(plain));
    }
  };
  const auto last = [](RawTablet& tablet) {
    remote::Bytes plain{remote::kind_last_part};
    const std::string end = R"("})";
    plain.insert(plain.end(), end.begin(), end.end());
    tablet.socket.send_binary(tablet.send->seal(plain));
  };
  more(*first, parts, R"({"t":"ping","pad":")");
  std::size_t held = 0;
  for (int tries = 0; tries < 2000 && held < parts * (part + 1); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = host->inflight->held("kbig");
  }
  ASSERT_EQ(held, parts * (part + 1));
  more(*second, parts, R"({"t":"req","id":7,"m":"POST","p":"/rpc","rb64":false,"b":")");
  last(*second);
  const json::value refused = answer_of(*second, 7);
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused.at("status"), 413);
  EXPECT_EQ(refused.at("body").at("error").at("code"), "too_large");
  EXPECT_EQ(host->inflight->held("kbig"), parts * (part + 1));
  second->socket.send_binary(second->frame(R"({"t":"ping"})"));
  EXPECT_EQ(second->next_message(), (json::object{{"t", "pong"}}));

  last(*first);
  EXPECT_EQ(first->next_message().at("t"), "host");
  EXPECT_EQ(first->next_message(), (json::object{{"t", "pong"}}));
  EXPECT_EQ(host->inflight->held("kbig"), 0u);
}

// A request the core is still handling keeps its message in the tablet's share: while a query
// of more than half the share sleeps on PostgreSQL, another channel of the same tablet that
// sends as much again is answered that its request was too large, as unfinished parts are, and
// the share comes back once the query's answer went out.
TEST_F(OnlineTabletsTest, RequestsStillBeingHandledCountInTheTabletsShare) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  const auto [first, second] = two_raw_channels(*host, "kslow");
  ASSERT_TRUE(first && second);

  send_padded(*first, rpc_request(1, "env.save", {{"env", {{"name", "dev"}}}}), 0);
  const json::value env = answer_body(*first, 1);
  ASSERT_TRUE(env.is_object() && env.as_object().contains("result")) << json::serialize(env);
  send_padded(*first,
              rpc_request(2, "conn.save",
                          {{"conn",
                            {{"envId", env.at("result").at("id")},
                             {"name", "pg"},
                             {"kind", "postgres"},
                             {"host", "127.0.0.1"},
                             {"port", server->port()},
                             {"readUser", server->user()}}},
                           {"secrets", {{"readPassword", server->password()}}}}),
              0);
  const json::value conn = answer_body(*first, 2);
  ASSERT_TRUE(conn.at("result").is_object()) << json::serialize(conn);

  const std::size_t half = tablet_inflight_limit / 2;
  const std::size_t sleeping = send_padded(*first,
                                           rpc_request(3, "run",
                                                       {{"connId", conn.at("result").at("id")},
                                                        {"stmt", "SELECT pg_sleep(90)"},
                                                        {"tabId", "slow"}}),
                                           half);
  std::size_t held = 0;
  for (int tries = 0; tries < 2000 && held != sleeping; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = host->inflight->held("kslow");
  }
  ASSERT_EQ(held, sleeping);
  send_padded(*second, rpc_request(1, "app.state", {}), half);
  const json::value refused = answer_of(*second, 1);
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused.at("status"), 413);
  EXPECT_EQ(refused.at("body").at("error").at("code"), "too_large");
  send_padded(*second, json::object{{"t", "ping"}}, 0);
  EXPECT_EQ(second->next_message(), (json::object{{"t", "pong"}}));

  // The query is stopped; a stop that came before the query started is asked again.
  json::value answer;
  for (std::int64_t id = 4; answer.is_null(); ++id) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    send_padded(*first, rpc_request(id, "cancel", {{"tabId", "slow"}}), 0);
    json::value message;
    do {
      message = first->next_message();
      ASSERT_FALSE(message.is_null());
      if (message.at("t") == "res" && message.at("id") == 3) {
        answer = message;
      }
    } while (message.at("t") != "res" || message.at("id") != id);
  }
  for (int tries = 0; tries < 2000 && held != 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = host->inflight->held("kslow");
  }
  EXPECT_EQ(held, 0u);
  send_padded(*first, json::object{{"t", "ping"}}, half);
  EXPECT_EQ(first->next_message(), (json::object{{"t", "pong"}}));
}

} // namespace
} // namespace lanternix::core::test
