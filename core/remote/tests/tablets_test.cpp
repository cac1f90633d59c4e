// The "tablets" methods on a real core against the cloud stand-in: the status record, switching
// remote access on and off with and without an account, the relay's address, the link's
// refusals as the status shows them, a test tablet (the page's own pairing modules under Node,
// testing/tablet) pairing through the relay stand-in and outlasting a restart, and the pairing
// requests the host refuses.
#include "cloud/addresses.hpp"
#include "core/remote/host.hpp"
#include "core/remote/tablets.hpp"
#include "core/remote/tests/test_tablet.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "remote/b64url.hpp"
#include "remote/p256.hpp"
#include "remote/ws_client.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <shared_mutex>
#include <unistd.h>

namespace lanternix::core::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

const std::filesystem::path source_root = LANTERNIX_SOURCE_DIR;

// The awaited value, or null when it did not come within 20 s.
json::value within_20s(asio::thread_pool& pool, asio::awaitable<json::value> body) {
  auto limited = [](asio::awaitable<json::value> awaited) -> asio::awaitable<json::value> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(20));
    auto first = co_await (std::move(awaited) || limit.async_wait(asio::use_awaitable));
    co_return first.index() == 0 ? std::get<0>(first) : json::value(nullptr);
  };
  return asio::co_spawn(pool, limited(std::move(body)), asio::use_future).get();
}

// A tablet's relay socket with no page behind it: the test writes the relay messages itself, so
// it can send what a tablet's own code never would.
class RelaySocket {
public:
  RelaySocket(asio::thread_pool& pool, const std::string& url) : pool_(pool) {
    remote::WsOptions options;
    options.subprotocols = {"lanternix.v1"};
    options.allow_plain_loopback = true;
    auto connecting =
        [](std::string address,
           remote::WsOptions offered) -> asio::awaitable<std::optional<remote::WsConnection>> {
      auto connected = co_await remote::ws_connect(std::move(address), std::move(offered));
      if (!connected) {
        co_return std::nullopt;
      }
      co_return std::optional(std::move(*connected));
    };
    auto connected =
        asio::co_spawn(pool, connecting(url, std::move(options)), asio::use_future).get();
    if (connected) {
      connection_.emplace(std::move(*connected));
    }
  }
  ~RelaySocket() {
    if (connection_) {
      // The writer waits for the queue, not the socket: the close is what ends it.
      connection_->outgoing.send(remote::WsClose{1000, "bye"});
      connection_->tasks->abort();
      asio::co_spawn(pool_, connection_->tasks->finished(), asio::use_future).get();
    }
  }
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  bool open() const { return connection_.has_value(); }

  void send(const json::object& message) {
    connection_->outgoing.send(remote::WsText{json::serialize(message)});
  }

  // The next text message, parsed; null when the socket ended or none came in 20 s.
  json::value next() {
    auto receiving = [](remote::WsReceiver& incoming) -> asio::awaitable<json::value> {
      while (auto message = co_await incoming.next()) {
        if (auto* text = std::get_if<remote::WsText>(&*message)) {
          co_return json::parse(text->text);
        }
      }
      co_return nullptr;
    };
    return within_20s(pool_, receiving(connection_->incoming));
  }

private:
  asio::thread_pool& pool_;
  std::optional<remote::WsConnection> connection_;
};

struct TabletsTest : AccountFixture {
  // The next "tablets" event whose payload passes `accept`; null when none came in 20 s.
  json::value status_when(std::function<bool(const json::value&)> accept,
                          std::function<void()> cause) {
    auto receiver = std::make_shared<EventReceiver>(core->events->subscribe());
    cause();
    auto waiting = [](std::shared_ptr<EventReceiver> events,
                      std::function<bool(const json::value&)> ok) -> asio::awaitable<json::value> {
      while (true) {
        auto received = co_await events->receive();
        auto* event = std::get_if<std::shared_ptr<const CoreEvent>>(&received);
        if (event && (*event)->name == "tablets" && ok((*event)->payload)) {
          co_return (*event)->payload;
        }
      }
    };
    return within_20s(pool, waiting(receiver, std::move(accept)));
  }

  // Signed in (in English) with remote access switched on: the status once the relay link is
  // up; null when it did not come up.
  json::value online_host() {
    set_language_english(true);
    sign_in_as("u1");
    return status_when(
        [](const json::value& seen) { return seen.at("connected") == true; },
        [&] {
          EXPECT_EQ(result_of(call("tablets.enable", R"({"on":true})")).at("enabled"), true);
        });
  }

  // The program ends and starts again on the same data folder, remote access starting as at
  // boot: the status once the relay link is back; null when it did not come back.
  json::value restarted_host() {
    EXPECT_TRUE(stop_core_before_exit(core, pool.get_executor(), std::chrono::seconds(30)));
    core.reset();
    auto opened = open_core(dir.path() / "data", sink, desktop);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return nullptr;
    }
    core = *opened;
    attach_cloud_links(core->workspaces.links);
    return status_when(
        [](const json::value& seen) { return seen.at("connected") == true; },
        [&] { asio::co_spawn(pool, start_remote_if_enabled(core), asio::detached); });
  }

  // The ids of the pairing requests the host holds, those still without a code included.
  std::vector<std::string> waiting_pairings() {
    std::shared_ptr<RemoteHost> host;
    {
      std::shared_lock lock(core->remote.mutex);
      host = core->remote.host;
    }
    std::vector<std::string> ids;
    if (host) {
      std::lock_guard lock(host->link_mutex);
      for (const auto& pairing : host->link.pending) {
        ids.push_back(pairing.id);
      }
    }
    return ids;
  }

  // The test tablet asks to pair; both sides show the same six digits and the computer allows
  // it: the new screen as the status shows it; null when it did not get there.
  json::value paired_screen(TestTablet& tablet) {
    const json::value asking =
        status_when([](const json::value& seen) { return !seen.at("pairings").as_array().empty(); },
                    [&] {
                      tablet.command({{"cmd", "pair"}});
                    });
    if (asking.is_null()) {
      ADD_FAILURE() << "no pairing request";
      return nullptr;
    }
    const json::value pairing = asking.at("pairings").at(0);
    const json::value code = tablet.next("code");
    if (code.is_null()) {
      ADD_FAILURE() << "the tablet showed no code";
      return nullptr;
    }
    EXPECT_TRUE(std::regex_match(text_at(code, "code"), std::regex("[0-9]{6}")));
    EXPECT_EQ(text_at(pairing, "code"), text_at(code, "code"));
    EXPECT_EQ(text_at(pairing, "platform"), "ios");

    // Allowed, the tablet is told and becomes a screen.
    const json::value paired = status_when(
        [](const json::value& seen) { return !seen.at("screens").as_array().empty(); },
        [&] {
          result_of(call("tablets.allow", json::serialize(json::object{{"id", pairing.at("id")}})));
        });
    const json::value told = tablet.next("paired");
    if (paired.is_null() || told.is_null()) {
      ADD_FAILURE() << "the pairing was not allowed";
      return nullptr;
    }
    EXPECT_EQ(paired.at("pairings"), json::array());
    const json::value screen = paired.at("screens").at(0);
    EXPECT_EQ(text_at(screen, "id"), text_at(told, "device"));
    return screen;
  }
};

// The relay's base address as a tablet's WebSocket reaches it.
std::string tablet_relay(const json::value& online) {
  std::string relay = text_at(online, "relay");
  relay.replace(0, 4, "ws");
  return relay;
}

// The relay address a tablet connects to as `device`.
std::string tablet_address(const json::value& online, const std::string& device) {
  return tablet_relay(online) + "/hosts/" + text_at(online, "hostId") +
         "/connect?role=client&device=" + device;
}

// A relay message's op, and its reason when it has one.
std::string op_and_reason(const json::value& message) {
  if (!message.is_object()) {
    return "(nothing)";
  }
  const json::value* reason = message.as_object().if_contains("reason");
  return text_at(message, "op") + (reason ? ": " + std::string(reason->as_string()) : "");
}

std::vector<std::string> keys_of(const json::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) {
    keys.emplace_back(member.key());
  }
  return keys;
}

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

TEST_F(TabletsTest, TheLinkComesBackAfterTheRelaysFaults) {
  const json::value online = online_host();
  ASSERT_FALSE(online.is_null()) << json::serialize(result_of(call("tablets.status")));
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

TEST_F(TabletsTest, SigningOutStopsTheLinkAndSigningInBringsItBack) {
  const json::value online = online_host();
  ASSERT_FALSE(online.is_null()) << json::serialize(result_of(call("tablets.status")));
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

// What the test tablet needs: node, the ws client and the page's compiler.
bool test_tablet_installed() {
  return lanternix::testing::find_program("node") &&
         std::filesystem::exists(source_root / "testing" / "npm" / "node_modules" / "ws") &&
         std::filesystem::exists(source_root / "ui" / "node_modules" / "typescript");
}
constexpr const char* test_tablet_missing =
    "node, the ws client of testing/npm or the page's TypeScript is not installed: run "
    "setup/install-test-peers and npm ci in ui";

TEST_F(TabletsTest, ATabletPairsThroughTheRelayAndIsRevoked) {
  LANTERNIX_REQUIRE_PROGRAM(test_tablet_installed(), test_tablet_missing);
  const json::value online = online_host();
  ASSERT_FALSE(online.is_null()) << json::serialize(result_of(call("tablets.status")));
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

  TestTablet tablet(tablet_relay(online), host_id);
  ASSERT_TRUE(tablet.started());
  const json::value screen = paired_screen(tablet);
  ASSERT_FALSE(screen.is_null());

  // Revoked, its connection is closed and the screen is gone.
  const json::value after =
      result_of(call("tablets.revoke", json::serialize(json::object{{"id", screen.at("id")}})));
  EXPECT_EQ(after.at("screens"), json::array());
  const json::value closed = tablet.next("closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed.at("code"), 4000);
}

TEST_F(TabletsTest, APairedTabletOutlastsARestartAndIsThenRevoked) {
  LANTERNIX_REQUIRE_PROGRAM(test_tablet_installed(), test_tablet_missing);
  const json::value online = online_host();
  ASSERT_FALSE(online.is_null()) << json::serialize(result_of(call("tablets.status")));
  TestTablet tablet(tablet_relay(online), text_at(online, "hostId"));
  ASSERT_TRUE(tablet.started());
  const json::value screen = paired_screen(tablet);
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

  // Revoked after the restart, it stays gone across the next one.
  const json::value after =
      result_of(call("tablets.revoke", json::serialize(json::object{{"id", screen.at("id")}})));
  EXPECT_EQ(after.at("screens"), json::array());
  const json::value again = restarted_host();
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again.at("screens"), json::array());
  EXPECT_EQ(again.at("fingerprint"), online.at("fingerprint"));
}

TEST_F(TabletsTest, PairingRequestsThatCannotGoOnAreRefused) {
  const json::value online = online_host();
  ASSERT_FALSE(online.is_null()) << json::serialize(result_of(call("tablets.status")));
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

} // namespace
} // namespace lanternix::core::test
