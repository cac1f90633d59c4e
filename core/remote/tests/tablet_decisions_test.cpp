// Tablets' signed decisions in a real core: the host's checks (its screens' pinned keys, its id,
// the used nonces, the channel's copies once the host is gone), an outside MCP client's write on
// PostgreSQL released by the test tablet's signed allow through the tablet gateway and refused
// every other way, the push of a waiting approval to paired tablets, and the signed consent a
// share from a tablet needs.
#include "base/text.hpp"
#include "core/mcp/tools/tests/sdk_call.hpp"
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "core/remote/approval_push.hpp"
#include "core/remote/decisions.hpp"
#include "core/remote/host.hpp"
#include "core/remote/relay_messages.hpp"
#include "core/remote/tablet_gateway.hpp"
#include "core/remote/tests/test_tablet.hpp"
#include "core/store/kv.hpp"
#include "remote/tests/decision_signer.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/required.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <sodium.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using base::to_json_text;

using lanternix::testing::source_root;

// Builds a paired screen with a pinned signing key, or with none, as the tests need it. The name
// and platform matter later: they come back as "answeredBy" and in the history.
Screen screen_with_key(std::string id, std::optional<std::string> key) {
  Screen screen;
  screen.id = std::move(id);
  screen.name = "iPad";
  screen.platform = "ios";
  screen.signing_key = std::move(key);
  return screen;
}

// Works out the digest apart from the core's own code, so comparing it with the approval's
// `sqlHash` checks what was hashed and how it is written: lower-case hex.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base::lower_hex(digest);
}

// Fixture for signed decisions: it puts a host in the slot, builds payloads that match this host,
// and sends requests through the gateway on one shared channel. The host's save callback points
// back at the fixture, so the host must not save a state after the fixture is gone.
struct TabletDecisions : ToolsFixture {
  // A host in the core's slot with these screens, as a started one holds them; its saved states
  // are kept in `saved`. It has no relay link, so its link counts as ended already.
  std::shared_ptr<RemoteHost> install_host(std::vector<Screen> screens,
                                           std::string host_id = "h-1") {
    HostConfig config;
    // Requests run on the pool's threads and may save from there while the test's thread reads
    // `saved`, hence the lock.
    config.store.save_state = [this](const HostState& state) -> std::expected<void, std::string> {
      std::lock_guard lock(saved_mutex);
      saved.push_back(state);
      return {};
    };
    auto identity = remote::generate_key_pair();
    HostState state;
    state.screens = std::move(screens);
    // The host id given here is what a decision's "host" is compared with; the default "h-1"
    // matches the payloads below.
    state.registration = Registration{"ws://127.0.0.1:9", std::move(host_id), "secret", "u1"};
    auto host = std::make_shared<RemoteHost>(std::move(config),
                                             remote::HostKey{identity.secret, identity.public_key},
                                             state, std::vector<LogEntry>{});
    // `start_host` is not used here, so the host's pointer to itself and its executor are set by
    // hand.
    host->self = host;
    host->executor = pool.get_executor();
    host->link_ended.set(true);
    // Goes last: once the host is in the slot, other threads can reach it, so its fields are
    // filled before that.
    std::unique_lock lock(core->remote.mutex);
    core->remote.host = host;
    return host;
  }

  // The part of a decision that says where it belongs. The defaults fit `install_host`, so a test
  // tablet signing with them names the right host and screen.
  static json::object context(std::string host = "h-1", std::string screen = "s-1") {
    return json::object{{"host", host}, {"product", "lanternix"}, {"screen", screen}};
  }

  // A decision payload as the tablet signs it, `now` plus a lifetime of five minutes.
  static json::object payload(std::string kind, std::string id, std::string decision,
                              json::value extra, std::string nonce, std::string screen = "s-1") {
    // Both times come from one reading of the clock, so the lifetime is exactly 300000 ms.
    const std::int64_t now = now_ms();
    return json::object{{"v", 1},
                        {"kind", kind},
                        {"host", "h-1"},
                        {"product", "lanternix"},
                        {"screen", screen},
                        {"id", id},
                        {"decision", decision},
                        {"issuedAt", now},
                        {"expiresAt", now + 300000},
                        {"nonce", nonce},
                        {"extra", extra}};
  }

  // One "POST /rpc" from the screen through the tablet gateway, on a channel of `host`: the
  // answer's body.
  json::value tablet_rpc(const std::shared_ptr<RemoteHost>& host, const Screen& screen,
                         const std::string& method, const json::object& params) {
    // The gateway gets its own copy of the screen beside the host. A test can therefore hand over
    // a screen that differs from the one the host has pinned.
    TabletCaller caller{screen, host, channel};
    TabletRequest request;
    request.method = "POST";
    request.path = "/rpc";
    const std::string body = to_json_text(json::object{{"method", method}, {"params", params}});
    request.body = remote::Bytes(body.begin(), body.end());
    // Blocks the calling thread until the pool has finished the request, so call it from the
    // test's thread and not from a handler on the pool.
    auto answer = boost::asio::co_spawn(pool, handle_tablet_request(core, caller, request),
                                        boost::asio::use_future)
                      .get();
    // A refusal is also answered with status 200; its error stands in the body, which is what the
    // callers look at.
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }

  std::mutex saved_mutex;
  std::vector<HostState> saved;
  // Made anew for each test with the fixture, so nothing kept on a channel passes from one test to
  // the next.
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
};

// ---- the host's checks ----

TEST_F(TabletDecisions, TheHostChecksTheScreensKeyItsIdAndTheUsedNonces) {
  const remote::testing::DecisionSigner a;
  const remote::testing::DecisionSigner b;
  // Turns the result into one string, "ok " and the decision or else the reason for refusing. No
  // screen context is passed, so the check has just the host in the slot to go by.
  auto check = [&](std::string_view screen, const std::string& token) {
    auto checked =
        check_tablet_decision(*core, std::nullopt, screen, token, "lanternix.approval", "a-1");
    return checked ? "ok " + checked->decision : checked.error();
  };
  auto approval = [](std::string decision, std::string nonce, std::string screen = "s-1") {
    return payload("lanternix.approval", "a-1", std::move(decision), nullptr, std::move(nonce),
                   std::move(screen));
  };
  // Must run before `install_host`: with an empty slot and no screen context there is nothing to
  // check against, and even a well-signed token gets remote_off.
  EXPECT_EQ(check("s-1", a.token(approval("allow", "n-0"))), "remote_off");

  // s-3 has no key and s-4 has one with a '*' in it, which base64url does not allow. Both must end
  // in no_signing_key rather than in a failed signature.
  install_host({screen_with_key("s-1", a.public_text()), screen_with_key("s-2", b.public_text()),
                screen_with_key("s-3", std::nullopt), screen_with_key("s-4", "not*base64url")});
  // Signed once and kept, so that the second row sends the very same token and nonce as the first.
  const std::string denied = a.token(approval("deny", "n-1"));
  // The rows build on each other and must keep their order. The first uses up n-1 for s-1; the
  // second repeats it and is a replay; B may still use n-1, as a nonce counts per screen. A's
  // token sent by B fails at the signature, before its screen name is looked at, whereas B's own
  // signature holds and the wrong name is what refuses it.
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> table = {
      {"a deny verifies", "s-1", denied, "ok deny"},
      {"the same token again, after a deny", "s-1", denied, "replayed"},
      {"A's token presented by B", "s-2", a.token(approval("allow", "n-2")), "bad_signature"},
      {"B's key naming A", "s-2", b.token(approval("allow", "n-3")), "wrong_screen"},
      {"a nonce B used, now by B", "s-2", b.token(approval("allow", "n-1", "s-2")), "ok allow"},
      {"an unpaired screen", "s-9", a.token(approval("allow", "n-4", "s-9")), "unknown_screen"},
      {"a screen without a signing key", "s-3", a.token(approval("allow", "n-5", "s-3")),
       "no_signing_key"},
      {"a key text that does not decode", "s-4", a.token(approval("allow", "n-6", "s-4")),
       "no_signing_key"},
      {"another kind", "s-1", a.token(payload("lanternix.share", "a-1", "allow", nullptr, "n-7")),
       "wrong_kind"},
  };
  for (const auto& [name, screen, token, expected] : table) {
    EXPECT_EQ(check(screen, token), expected) << name;
  }
  // Each accepted decision was saved with the host's state, as "{screen}:{nonce}".
  std::lock_guard lock(saved_mutex);
  // Nine checks but two saves: the refused tokens, the replay among them, did not save a state.
  // The last state holds both keys, so the second save added to the list instead of replacing it.
  ASSERT_EQ(saved.size(), 2u);
  std::vector<std::string> keys;
  for (const Seen& entry : saved.back().seen) {
    keys.push_back(entry.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"s-1:n-1", "s-2:n-1"}));
}

TEST_F(TabletDecisions, AChannelWhoseHostIsGoneStillChecksAgainstItsCopies) {
  const remote::testing::DecisionSigner a;
  // This caller has no host and the slot is empty too, so the check must rest on the caller's
  // screen and its channel.
  auto caller = std::make_shared<TabletCaller>();
  caller->screen = screen_with_key("s-1", a.public_text());
  caller->channel = std::make_shared<Channel>();
  // The channel's own copies of what a decision must name; they have to equal the payload's
  // "product" and "host".
  caller->channel->decisions.product = "lanternix";
  caller->channel->decisions.host_id = "h-1";
  // The context refers to this same caller, so the changes made to it further down are seen by the
  // next check.
  ScreenContext screen{"s-1", "iPad", std::nullopt, caller};
  auto check = [&](const std::string& token) {
    auto checked = check_tablet_decision(*core, screen, "s-1", token, "lanternix.approval", "a-1");
    return checked ? "ok" : checked.error();
  };
  const std::string token = a.token(payload("lanternix.approval", "a-1", "allow", nullptr, "n-1"));
  EXPECT_EQ(check(token), "ok");
  // The used nonce is remembered without a host as well, so losing the host does not open the way
  // for a second use.
  EXPECT_EQ(check(token), "replayed");
  // The token that follows carries the new nonce n-2, which rules out a replay as the reason for
  // refusing it.
  caller->screen.signing_key.reset();
  EXPECT_EQ(check(a.token(payload("lanternix.approval", "a-1", "allow", nullptr, "n-2"))),
            "no_signing_key");
  // The signing key is still missing at this point, yet the answer is unknown_screen: without a
  // channel the check ends before it comes to the key.
  caller->channel.reset();
  EXPECT_EQ(check(token), "unknown_screen");
}

TEST(DecisionKeys, UsedKeysExpireAndTheListKeepsItsNewest) {
  std::vector<Seen> seen;
  // The arguments after the key are the decision's expiry, the present time and the most entries
  // to keep. At time 50 the entry that expires at 100 still blocks its key; at time 100 it has
  // expired, so the expiry itself no longer counts as valid.
  EXPECT_TRUE(use_decision_key(seen, "s:1", 100, 0, 3));
  EXPECT_FALSE(use_decision_key(seen, "s:1", 100, 50, 3));
  // Once its decision expired, the entry goes and the key counts as new.
  EXPECT_TRUE(use_decision_key(seen, "s:1", 300, 100, 3));
  // Three more keys with room for three: s:1 is pushed out although it would have lasted until
  // 300, and s:2, s:3 and s:4 remain. Past the limit it is the oldest entry that goes, even when
  // its decision could still be sent.
  for (const char* key : {"s:2", "s:3", "s:4"}) {
    EXPECT_TRUE(use_decision_key(seen, key, 300, 100, 3));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.front().key, "s:2");
}

// ---- approvals answered on a tablet ----

struct TabletApprovals : TabletDecisions {
  void SetUp() override {
    server = postgres();
    // Comes before `server` is dereferenced below, since the pointer may be null.
    LANTERNIX_REQUIRE_PROGRAM(server != nullptr, "the database server cannot run here");
    LANTERNIX_REQUIRE_PROGRAM(lanternix::testing::find_program("node") &&
                                  fs::exists(sdk_npm_root / "ws") &&
                                  fs::exists(source_root() / "ui" / "node_modules" / "typescript"),
                              "node, testing/npm or ui/node_modules is not installed");
    // The expected replies are compared as whole English texts, so the language has to be fixed
    // first.
    set_language_english(true);
    new_env("dev", false);
    conn = postgres_conn(*server);
    // Drops and creates the table again, so every test here starts from the rows 1, 2 and 3
    // whatever an earlier one changed.
    run_sql(conn, "postgres",
            "DROP TABLE IF EXISTS tablet_rows; "
            "CREATE TABLE tablet_rows AS SELECT g AS n FROM generate_series(1, 3) g");
    start_server();
    new_token();
    url = fmt::format("http://127.0.0.1:{}/mcp/personal", port);
  }

  // The tool call does not return until its approval is answered, so it runs on a thread of its
  // own while the test answers. A deferred launch would not begin before `get()`, and no approval
  // would ever be waiting. The future's destructor also waits for the call, so a test that ends
  // early stays until the call is over.
  std::future<json::value> execute(const std::string& statement) {
    const std::string arguments =
        R"({"connection":"dev/pg","statement":)" + json_quoted(statement) + "}";
    return std::async(std::launch::async, [this, arguments] {
      return sdk_tool_call(url, token, "execute", arguments);
    });
  }

  // The tablet's answer through the gateway: its reply, as the dispatcher would answer it.
  std::string answer(const std::shared_ptr<RemoteHost>& host, const std::string& id,
                     const std::string& decision, const std::string& signature) {
    json::object params{{"id", id}, {"decision", decision}};
    // An empty signature leaves the member out altogether, which is how the "no signature" row is
    // sent.
    if (!signature.empty()) {
      params["signature"] = signature;
    }
    // The caller's screen has no key here, and yet a signed allow is accepted: the key that counts
    // is the one pinned in the running host's state.
    return to_json_text(
        tablet_rpc(host, screen_with_key("s-1", std::nullopt), "approval.answer", params));
  }

  lanternix::testing::PostgresServer* server = nullptr;
  std::string conn;
  std::string url;
};

TEST_F(TabletApprovals, AnOutsideClientsWriteRunsOnTheTabletsSignedAllowOnly) {
  // The approval is tied to this exact text, so the hash, the statement sent and the history
  // lookup all use the same string.
  const std::string update = "UPDATE tablet_rows SET n = n + 1";
  TestTablet tablet;
  ASSERT_TRUE(tablet.started());
  auto host = install_host({screen_with_key("s-1", tablet.signing_key())});

  auto calling = execute(update);
  const json::object pending = first_pending();
  const std::string id(pending.at("id").as_string());
  // The tablet signs back the "extra" that the waiting approval asks for. It contains the
  // statement's hash, which binds the answer to what will run.
  const json::object extra = pending.at("sign").at("extra").as_object();
  EXPECT_EQ(extra.at("sqlHash"), json::value(sha256_hex(update)));
  // Leaves the id and the extra open, so that a row can sign properly for the wrong thing; the
  // signature itself then holds and the content is what refuses it.
  auto signed_by_tablet = [&](std::string decision, json::object signed_extra,
                              std::string signed_id) {
    return tablet.sign(json::object{{"kind", "lanternix.approval"},
                                    {"id", signed_id},
                                    {"decision", decision},
                                    {"extra", signed_extra}},
                       context());
  };
  json::object other_statement = extra;
  // One space at the end is enough: the hash differs, and a signature for nearly the same
  // statement does not release this one.
  other_statement["sqlHash"] = sha256_hex(update + " ");
  // Used by two rows. Sent as an allow it fails with wrong_decision but its nonce is spent all the
  // same, so sending it afterwards as a proper deny is a replay and does not end the approval.
  const std::string deny = signed_by_tablet("deny", extra, id);
  auto bad = [](std::string reason) {
    return R"({"error":{"code":"bad_signature","message":"The tablet's signature didn't verify: )"
           R"(the answer was not accepted","data":{"reason":")" +
           reason + R"("}}})";
  };
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> refused = {
      {"no signature", "allow", "",
       R"({"error":{"code":"signature_required","message":"An answer from a tablet must be )"
       R"(signed by its device key"}})"},
      {"a damaged signature", "allow", signed_by_tablet("allow", extra, id) + "x",
       bad("bad_signature")},
      {"signed for another approval", "allow", signed_by_tablet("allow", extra, "other-id"),
       bad("wrong_id")},
      {"a signed deny sent as an allow", "allow", deny, bad("wrong_decision")},
      {"that deny again, as a deny", "deny", deny, bad("replayed")},
      {"signed over another statement", "allow", signed_by_tablet("allow", other_statement, id),
       bad("wrong_extra")},
  };
  for (const auto& [name, decision, signature, reply] : refused) {
    EXPECT_EQ(answer(host, id, decision, signature), reply) << name;
    // A timeout means the client's call has not returned: the refused answer neither released the
    // write nor ended the approval.
    EXPECT_EQ(calling.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << name;
  }

  // A new signature for the same approval, which six refused answers have left open.
  const std::string allowed = answer(host, id, "allow", signed_by_tablet("allow", extra, id));
  EXPECT_NE(allowed.find(R"("state":"allowed","answeredBy":{"kind":"remote","screen":)"
                         R"({"id":"s-1","name":"iPad","platform":"ios"}})"),
            std::string::npos)
      << allowed;
  const json::value seen = calling.get();
  EXPECT_EQ(seen.at("call").at("isError"), false) << seen;
  // Exactly one history entry is expected, so the write was recorded once, together with the
  // screen that allowed it.
  EXPECT_EQ(history_of(update),
            (std::vector<std::string>{
                R"(personal mcp 1 3 NULL {"id":"s-1","name":"iPad","platform":"ios"})"}));
}

TEST_F(TabletApprovals, AWaitingApprovalIsPushedToPairedTabletsOnly) {
  core->approvals.set_approval_wait(std::chrono::milliseconds(60000));
  // One host whose relay link is a queue the test reads: only a push that should go reaches it.
  Screen reachable = screen_with_key("s-1", std::nullopt);
  // The screen has a push registration but no signing key, so being notified does not depend on
  // having one.
  reachable.push = PushRegistration{"relay", "push-token", false};
  auto host = install_host({});
  // The host writes into one end as if it were its relay connection and the test reads the other,
  // with no socket in between.
  auto [relay_out, relay_in] = remote::unbounded_queue<remote::WsMessage>();
  {
    std::lock_guard lock(host->link_mutex);
    host->link.relay = relay_out;
    // Marks the link as connected, so that a missing push in the first three rounds is due to the
    // row's condition and not to the link.
    host->link.ready = true;
  }
  struct Case {
    const char* name;
    bool in_slot;
    bool enabled;
    bool paired;
  };
  // Each of the first three rows takes away one condition and keeps the other two, so each
  // condition is shown to be needed by itself. The complete row has to come last, because the
  // check after the loop reads the first message in the queue.
  const std::vector<Case> cases = {
      {"no running host", false, true, true},
      {"remote access switched off", true, false, true},
      {"no paired screen", true, true, false},
      {"a paired screen", true, true, true},
  };
  // Declared outside the loop because the last round's id is compared with the push afterwards.
  std::string id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_lock lock(core->remote.mutex);
      core->remote.host = c.in_slot ? host : nullptr;
    }
    {
      std::lock_guard lock(host->state_mutex);
      host->state.screens = c.paired ? std::vector<Screen>{reachable} : std::vector<Screen>{};
    }
    ASSERT_TRUE(kv_set_flag(core->store, "remote_enabled", c.enabled));
    auto calling = execute("UPDATE tablet_rows SET n = n + 1");
    id = first_pending_id();
    // This answer goes through `call` and not through the tablet gateway, and the deny is accepted
    // without a signature.
    EXPECT_NE(call("approval.answer", R"({"id":)" + json_quoted(id) + R"(,"decision":"deny"})")
                  .find(R"("state":"denied")"),
              std::string::npos);
    // Waits for the denied call to end, so the next round does not pick up this round's approval
    // as the first pending one.
    calling.get();
  }
  // The first message the relay gets is the last approval's push: none went for the others.
  auto received = boost::asio::co_spawn(pool, relay_in.next(), boost::asio::use_future);
  ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto message = received.get();
  ASSERT_TRUE(message && std::holds_alternative<remote::WsText>(*message));
  json::object push = json::parse(std::get<remote::WsText>(*message).text).as_object();
  EXPECT_EQ(push.at("op"), "push");
  EXPECT_EQ(push.at("kind"), "lanternix.approval");
  // The queue keeps its order, so a push from an earlier round would have come out first with a
  // different id.
  EXPECT_EQ(push.at("id"), json::value(id));
  EXPECT_EQ(push.at("targets").as_array().size(), 1u);
  // The relay's answer ends the push's wait.
  handle_relay_message(*host, to_json_text(json::object{{"op", "push-result"},
                                                        {"ref", push.at("ref")},
                                                        {"results", json::array{}}}));
}

// ---- shares from a tablet ----

TEST_F(TabletDecisions, AShareFromATabletNeedsADecisionForExactlyThatSharing) {
  set_language_english(true);
  const remote::testing::DecisionSigner a;
  const Screen screen = screen_with_key("s-1", a.public_text());
  auto host = install_host({screen});
  // A mixed request on purpose: one plain grant, one "admin", one "none" and one value that is not
  // a string.
  const json::object asked = json::parse(R"({"id":"c-1","all":"none",)"
                                         R"("members":{"m-1":"read","m-2":"admin","m-3":"none",)"
                                         R"("m-4":5}})")
                                 .as_object();
  // The form the signature has to cover, not the request word for word: "none" for all becomes
  // null, and of the four members just m-1 with "read" remains. If the way this form is made
  // changes, tablets that sign the old one are refused with wrong_extra.
  const json::object agreed{{"all", nullptr}, {"members", json::object{{"m-1", "read"}}}};
  // Gives every signed share a nonce of its own, "share-1", "share-2" and so on, so that no row is
  // refused as a replay by accident.
  int nonce = 0;
  auto share = [&](std::string decision, json::value extra, std::string id = "c-1") {
    return a.token(payload("lanternix.share", std::move(id), std::move(decision), std::move(extra),
                           "share-" + std::to_string(++nonce)));
  };
  auto with_signature = [&](std::string signature) {
    json::object params = asked;
    params["signature"] = std::move(signature);
    return params;
  };
  auto refused = [](std::string reason) {
    return R"({"code":"bad_signature","message":"The tablet's signature didn't verify: nothing )"
           R"(was shared","data":{"reason":")" +
           reason + R"("}})";
  };
  const std::string unsigned_share =
      R"({"code":"signature_required","message":"Sharing a connection from a tablet must be )"
      R"(signed by its device key"})";
  // The first row has a signature but no id and gets bad_request, so the id is checked before the
  // signature. An empty signature counts as a missing one. The later rows are properly signed and
  // differ from the request in one point each: decision, connection, sharing or kind.
  const std::vector<std::tuple<const char*, json::object, std::string>> table = {
      {"no id", json::object{{"signature", "x"}},
       R"({"code":"bad_request","message":"missing id"})"},
      {"no signature", asked, unsigned_share},
      {"an empty signature", with_signature(""), unsigned_share},
      {"a damaged signature", with_signature(share("allow", agreed) + "A"),
       refused("bad_signature")},
      {"a signed deny", with_signature(share("deny", agreed)), refused("wrong_decision")},
      {"signed for another connection", with_signature(share("allow", agreed, "c-2")),
       refused("wrong_id")},
      {"signed for everyone instead",
       with_signature(share("allow", json::object{{"all", "read"}, {"members", json::object{}}})),
       refused("wrong_extra")},
      {"an approval's decision",
       with_signature(a.token(payload("lanternix.approval", "c-1", "allow", agreed, "share-x"))),
       refused("wrong_kind")},
  };
  for (const auto& [name, params, expected] : table) {
    EXPECT_EQ(to_json_text(tablet_rpc(host, screen, "conn.share", params).at("error")), expected)
        << name;
  }
  // Signed for exactly this sharing, the request reaches the handler, which has its own say.
  const json::value reached =
      tablet_rpc(host, screen, "conn.share", with_signature(share("allow", agreed)));
  // The reply is still an error, so the test checks that its code is neither of the two signature
  // ones, which shows that the request got past that check.
  const std::string code(reached.at("error").at("code").as_string());
  EXPECT_NE(code, "bad_signature");
  EXPECT_NE(code, "signature_required");
  // The same decision twice is a replay.
  const std::string once = share("allow", agreed);
  // Sent to spend the nonce; its reply is not looked at. The second sending must fail as a replay
  // whatever the handler made of the first.
  tablet_rpc(host, screen, "conn.share", with_signature(once));
  EXPECT_EQ(to_json_text(tablet_rpc(host, screen, "conn.share", with_signature(once)).at("error")),
            refused("replayed"));
}

} // namespace
} // namespace lanternix::core::test
