// What the tests of remote access share: a core signed in against the cloud stand-in, with the
// relay link up or not; a tablet's relay socket the test writes itself; a tablet whose channel the
// test plays itself (`RawTablet`), with the requests it sends and the answers it reads; and the
// test tablet of testing/tablet (the page's own modules under Node) paired through the relay.
#pragma once

#include "core/core_stop.hpp"
#include "core/mcp/tools/tests/sdk_call.hpp"
#include "core/remote/host.hpp"
#include "core/remote/tablets.hpp"
#include "core/remote/tests/test_tablet.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/tests/conn_servers.hpp"
#include "remote/b64url.hpp"
#include "remote/frames.hpp"
#include "remote/handshake.hpp"
#include "remote/labels.hpp"
#include "remote/p256.hpp"
#include "remote/ws_client.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <poll.h>
#include <regex>
#include <shared_mutex>
#include <unistd.h>

namespace lanternix::core::test {

namespace asio = boost::asio;
namespace json = boost::json;

// How long a test waits for what the core, the relay or a tablet should send: long, since each
// is a process of its own on what may be a busy machine, and a wait that succeeds ends at once.
constexpr auto answer_limit = std::chrono::seconds(90);

// The awaited value, or null when it did not come within `answer_limit`.
inline json::value within_limit(asio::thread_pool& pool, asio::awaitable<json::value> body) {
  auto limited = [](asio::awaitable<json::value> awaited) -> asio::awaitable<json::value> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, answer_limit);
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

  // The next text message, parsed; null when the socket ended or none came in time.
  json::value next() {
    auto receiving = [](remote::WsReceiver& incoming) -> asio::awaitable<json::value> {
      while (auto message = co_await incoming.next()) {
        if (auto* text = std::get_if<remote::WsText>(&*message)) {
          co_return json::parse(text->text);
        }
      }
      co_return nullptr;
    };
    return within_limit(pool_, receiving(connection_->incoming));
  }

  void send_binary(remote::Bytes bytes) {
    connection_->outgoing.send(remote::WsBinary{std::move(bytes)});
  }

  // The next message of any kind: {"text": parsed}, {"binary": base64url} or {"close": code,
  // "reason"}; null when the socket ended or none came in time.
  json::value next_item() {
    auto receiving = [](remote::WsReceiver& incoming) -> asio::awaitable<json::value> {
      auto message = co_await incoming.next();
      if (!message) {
        co_return nullptr;
      }
      if (auto* text = std::get_if<remote::WsText>(&*message)) {
        co_return json::object{{"text", json::parse(text->text)}};
      }
      if (auto* binary = std::get_if<remote::WsBinary>(&*message)) {
        co_return json::object{{"binary", remote::b64url(binary->bytes)}};
      }
      const auto& close = std::get<remote::WsClose>(*message);
      co_return json::object{{"close", close.code.value_or(1005)}, {"reason", close.reason}};
    };
    return within_limit(pool_, receiving(connection_->incoming));
  }

  // The close the socket ended with, what came before it passed over; null when none came.
  json::value next_close() {
    json::value item;
    do {
      item = next_item();
    } while (!item.is_null() && !item.as_object().contains("close"));
    return item;
  }

private:
  asio::thread_pool& pool_;
  std::optional<remote::WsConnection> connection_;
};

// A tablet whose side of the channel the test plays itself, paired by writing its screen into the
// host's state: its frames can be anything a page would never send.
class RawTablet {
public:
  RawTablet(asio::thread_pool& pool, const std::string& url) : socket(pool, url) {}

  // hs1 with the given nonce; the keys once "hs2" came, else the relay message that came instead.
  json::value handshake(const RemoteHost& host, const remote::P256KeyPair& device,
                        const std::string& device_id, std::size_t nonce_size = 16) {
    if (socket.next().is_null()) { // the relay's "ready"
      return nullptr;
    }
    const auto ephemeral = remote::generate_key_pair();
    remote::Bytes nonce(nonce_size, 0x5A);
    socket.send(
        {{"op", "hs1"}, {"e", remote::b64url(ephemeral.public_key)}, {"n", remote::b64url(nonce)}});
    const json::value answer = socket.next_item();
    if (answer.is_null() || !answer.as_object().contains("text") ||
        answer.at("text").at("op") != "hs2") {
      return answer;
    }
    remote::HandshakeTranscript transcript;
    transcript.tablet_static = device.public_key;
    transcript.host_static = host.key.public_key;
    transcript.tablet_ephemeral = ephemeral.public_key;
    transcript.host_ephemeral =
        *remote::parse_public_key(*remote::b64url_decode(text_at(answer.at("text"), "e")));
    std::copy_n(nonce.begin(), 16, transcript.tablet_nonce.begin());
    const auto host_nonce = *remote::b64url_decode(text_at(answer.at("text"), "n"));
    std::copy_n(host_nonce.begin(), 16, transcript.host_nonce.begin());
    transcript.host_id = host.state.registration ? host.state.registration->host_id : "";
    transcript.device_id = device_id;
    auto keys = remote::tablet_channel_keys(device.secret, ephemeral.secret, transcript);
    send.emplace(keys->tablet_to_host, remote::client_to_host_label);
    receive.emplace(keys->host_to_tablet, remote::host_to_client_label);
    key = keys->tablet_to_host;
    return answer;
  }

  // A message in one frame, sealed in turn.
  remote::Bytes frame(std::string_view text) {
    return send->seal(remote::message_plaintexts(text)[0]);
  }

  // The next channel message the host sealed; null when something else came.
  json::value next_message() {
    const json::value item = socket.next_item();
    if (item.is_null() || !item.as_object().contains("binary")) {
      return item;
    }
    auto opened = receive->open(*remote::b64url_decode(text_at(item, "binary")));
    if (!opened || opened->empty()) {
      return nullptr;
    }
    return json::parse(
        std::string_view(reinterpret_cast<const char*>(opened->data()) + 1, opened->size() - 1));
  }

  RelaySocket socket;
  std::optional<remote::FrameCipher> send;
  std::optional<remote::FrameCipher> receive;
  remote::SecretKey key;
};

// A request to the app's route with {method, params} in its body, as a tablet's page sends it.
inline json::object rpc_request(std::int64_t id, std::string_view method, json::value params) {
  return json::object{{"t", "req"},
                      {"id", id},
                      {"m", "POST"},
                      {"p", "/rpc"},
                      {"b", json::serialize(json::object{{"method", method}, {"params", params}})}};
}

// Sends `message` with a member "pad" of `pad` spaces, in as many frames as it takes: its bytes.
inline std::size_t send_padded(RawTablet& tablet, json::object message, std::size_t pad) {
  message["pad"] = std::string(pad, ' ');
  const std::string text = json::serialize(message);
  std::size_t bytes = 0;
  for (auto& plain : remote::message_plaintexts(text)) {
    bytes += plain.size();
    tablet.socket.send_binary(tablet.send->seal(plain));
  }
  return bytes;
}

// The answer to request `id` as {status, body} with its body parsed; other answers and messages
// are passed over. Null when the channel ended first.
inline json::value answer_of(RawTablet& tablet, std::int64_t id) {
  while (true) {
    const json::value message = tablet.next_message();
    if (message.is_null() || !message.is_object()) {
      return nullptr;
    }
    if (message.at("t") == "res" && message.at("id") == id) {
      return json::object{{"status", message.at("s")},
                          {"body", json::parse(message.at("b").as_string())}};
    }
  }
}

// The body of the answer to request `id`; null when none came.
inline json::value answer_body(RawTablet& tablet, std::int64_t id) {
  const json::value answer = answer_of(tablet, id);
  return answer.is_null() ? answer : answer.at("body");
}

struct TabletsTest : AccountFixture {
  // The next "tablets" event whose payload passes `accept`; null when none came in time.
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
    return within_limit(pool, waiting(receiver, std::move(accept)));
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
    json::value back =
        status_when([](const json::value& seen) { return seen.at("connected") == true; },
                    [&] { asio::co_spawn(pool, start_remote_if_enabled(core), asio::detached); });
    if (back.is_null()) {
      ADD_FAILURE() << "not connected after the restart: "
                    << json::serialize(result_of(call("tablets.status")));
    }
    return back;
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
    const std::size_t screens_before = asking.at("screens").as_array().size();
    const json::value code = tablet.next("code");
    if (code.is_null()) {
      ADD_FAILURE() << "the tablet showed no code";
      return nullptr;
    }
    EXPECT_TRUE(std::regex_match(text_at(code, "code"), std::regex("[0-9]{6}")));
    EXPECT_EQ(text_at(pairing, "code"), text_at(code, "code"));
    EXPECT_EQ(text_at(pairing, "platform"), "ios");
    // The person compared the codes on the tablet.
    tablet.command({{"cmd", "confirm"}});

    // Allowed, the tablet is told with the proof of the key it checked and becomes a screen.
    const json::value paired = status_when(
        [&](const json::value& seen) {
          return seen.at("screens").as_array().size() > screens_before;
        },
        [&] {
          result_of(call("tablets.allow", json::serialize(json::object{{"id", pairing.at("id")}})));
        });
    const json::value pinned = tablet.next_of({"pinned", "failed"});
    const json::value told = tablet.next("paired");
    if (paired.is_null() || told.is_null()) {
      ADD_FAILURE() << "the pairing was not allowed: " << json::serialize(pinned);
      return nullptr;
    }
    EXPECT_EQ(text_at(pinned, "key"), remote::b64url(current_remote_host(*core)->key.public_key));
    EXPECT_EQ(paired.at("pairings"), json::array());
    for (const json::value& screen : paired.at("screens").as_array()) {
      if (text_at(screen, "id") == text_at(told, "device")) {
        return screen;
      }
    }
    ADD_FAILURE() << "the allowed tablet is not among the screens";
    return nullptr;
  }

  // A paired tablet whose channel is up; its screen, or null when it did not get there.
  json::value connected_screen(TestTablet& tablet) {
    json::value screen = paired_screen(tablet);
    if (screen.is_null()) {
      return nullptr;
    }
    tablet.command({{"cmd", "connect"}});
    if (tablet.next("ready").is_null()) {
      ADD_FAILURE() << "the channel did not come up";
      return nullptr;
    }
    return screen;
  }
};

// The relay's base address as a tablet's WebSocket reaches it.
inline std::string tablet_relay(const json::value& online) {
  std::string relay = text_at(online, "relay");
  relay.replace(0, 4, "ws");
  return relay;
}

// The relay address a tablet connects to as `device`.
inline std::string tablet_address(const json::value& online, const std::string& device) {
  return tablet_relay(online) + "/hosts/" + text_at(online, "hostId") +
         "/connect?role=client&device=" + device;
}

// A relay message's op, and its reason when it has one.
inline std::string op_and_reason(const json::value& message) {
  if (!message.is_object()) {
    return "(nothing)";
  }
  const json::value* reason = message.as_object().if_contains("reason");
  return text_at(message, "op") + (reason ? ": " + std::string(reason->as_string()) : "");
}

inline std::vector<std::string> keys_of(const json::value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) {
    keys.emplace_back(member.key());
  }
  return keys;
}

// What the test tablet needs: node, the ws client and the page's compiler.
inline bool test_tablet_installed() {
  return lanternix::testing::find_program("node") &&
         std::filesystem::exists(lanternix::testing::source_root() / "testing" / "npm" /
                                 "node_modules" / "ws") &&
         std::filesystem::exists(lanternix::testing::source_root() / "ui" / "node_modules" /
                                 "typescript");
}
constexpr const char* test_tablet_missing =
    "node, the ws client of testing/npm or the page's TypeScript is not installed: run "
    "setup/install-test-peers and npm ci in ui";

// Signed in with remote access on: each test begins with the relay link up.
struct OnlineTabletsTest : TabletsTest {
  void SetUp() override {
    online = online_host();
    ASSERT_FALSE(online.is_null()) << json::serialize(result_of(call("tablets.status")));
  }

  // A screen of a fresh key written straight into the host's state, for a tablet the test plays
  // itself: the key.
  remote::P256KeyPair raw_screen(RemoteHost& host, const std::string& id) {
    auto device = remote::generate_key_pair();
    std::lock_guard lock(host.state_mutex);
    host.state.screens.push_back(
        Screen{id, "Raw", "ios", remote::b64url(device.public_key), {}, now_ms(), {}, {}});
    return device;
  }

  // Two channels of a new screen `id` the test plays itself, each through its handshake; null in
  // place of one that did not get there.
  std::pair<std::unique_ptr<RawTablet>, std::unique_ptr<RawTablet>>
  two_raw_channels(RemoteHost& host, const std::string& id) {
    const auto device = raw_screen(host, id);
    auto first = raw_channel(host, device, id);
    return {std::move(first), raw_channel(host, device, id)};
  }

  // A channel of the screen `id` of key `device` through its handshake; null when it did not get
  // there.
  std::unique_ptr<RawTablet> raw_channel(RemoteHost& host, const remote::P256KeyPair& device,
                                         const std::string& id) {
    auto tablet = std::make_unique<RawTablet>(pool, tablet_address(online, id));
    const json::value answer = tablet->handshake(host, device, id);
    if (answer.is_null() || !answer.as_object().contains("text") ||
        answer.at("text").at("op") != "hs2") {
      ADD_FAILURE() << "no handshake: " << json::serialize(answer);
      return nullptr;
    }
    return tablet;
  }

  // What the device holds of the host's budget once it is `expected`, or when that did not come.
  std::size_t held_when(RemoteHost& host, const std::string& device, std::size_t expected) {
    std::size_t held = host.inflight->held(device);
    for (int tries = 0; tries < 2000 && held != expected; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      held = host.inflight->held(device);
    }
    return held;
  }

  // An outside client's `statement` on `connection`, run on a thread of its own through a new MCP
  // token of `token_options`: the tool's answer, once the write was decided.
  std::future<json::value> outside_execute(std::string token_options, std::string connection,
                                           std::string statement) {
    const auto port = mcp_lease.port();
    result_of(call("mcp.configure", fmt::format(R"({{"port":{}}})", port)));
    std::string token(
        result_of(call("mcp.tokens.create", std::move(token_options))).at("token").as_string());
    return std::async(std::launch::async, [port, token, connection, statement] {
      return sdk_tool_call(
          fmt::format("http://127.0.0.1:{}/mcp/personal", port), token, "execute",
          json::serialize(json::object{{"connection", connection}, {"statement", statement}}));
    });
  }

  // The first approval of those `listed` answers, asked until one waits; null when none came.
  static json::value first_pending(const std::function<json::value()>& listed) {
    for (int tries = 0; tries < 2000; ++tries) {
      const json::value approvals = listed();
      if (!approvals.as_array().empty()) {
        return approvals.at(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  // A new test tablet for this computer's relay; null when node did not start it.
  std::unique_ptr<TestTablet> new_tablet() {
    auto started = std::make_unique<TestTablet>(tablet_relay(online), text_at(online, "hostId"));
    return started->started() ? std::move(started) : nullptr;
  }

  json::value online; // the status once the link came up
};

// The same with a test tablet started against the relay, not yet paired.
struct TabletTest : OnlineTabletsTest {
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(test_tablet_installed(), test_tablet_missing);
    OnlineTabletsTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    tablet = new_tablet();
    ASSERT_TRUE(tablet) << "the test tablet did not start";
  }

  std::unique_ptr<TestTablet> tablet;
};

// The body of the tablet's answer to one command, parsed; null when none came.
inline json::value answer_to(TestTablet& tablet, json::object command, std::int64_t& status) {
  tablet.command(command);
  const json::value answer = tablet.next("answer");
  if (answer.is_null()) {
    ADD_FAILURE() << "no answer to " << json::serialize(command);
    return nullptr;
  }
  status = answer.at("status").as_int64();
  return json::parse(answer.at("body").as_string());
}

// The tablet's screen record changed through the host's own route; the answer's body.
inline json::value put_screen(TestTablet& tablet, const json::object& body, std::int64_t& status) {
  return answer_to(tablet,
                   {{"cmd", "request"},
                    {"method", "PUT"},
                    {"path", "/_remote/screen"},
                    {"body", json::serialize(body)}},
                   status);
}

} // namespace lanternix::core::test
