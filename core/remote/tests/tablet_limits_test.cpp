// What a paired tablet may not do through its channel, on a real core against the relay stand-in:
// weaken a safety setting (each refusal logged, and an outside client's token still asking a
// person where the protection stayed), send more than the computer holds for it (answered with
// the limits on a channel that goes on), or take a paired tablet's place by a "pair" under its id.
#include "agent/attachments/attachments.hpp"
#include "base/base64.hpp"
#include "core/remote/tests/tablets_fixture.hpp"

#include <fmt/format.h>

namespace lanternix::core::test {
namespace {

// A tablet's agent request may carry as much in attachments as the agent takes, and it is
// answered; one byte more is the agent's own refusal, and a message larger than the tablet's
// share is answered with its size and the limits, not a broken channel. After each the channel
// answers the next request, and the share is whole again.
TEST_F(OnlineTabletsTest, ATabletsAttachmentsUpToTheirLimitAreTakenAndALargerRequestIsRefused) {
  auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  const auto tablet = raw_channel(*host, raw_screen(*host, "kfiles"), "kfiles");
  ASSERT_TRUE(tablet);
  const auto text_file = [](std::string_view name, std::size_t bytes) {
    return json::object{{"name", name},
                        {"mime", "text/plain"},
                        {"data", base::base64_encode(std::string(bytes, 'a'))}};
  };
  constexpr std::size_t largest = agent::attachments::max_attachment_bytes;
  constexpr std::size_t rest = agent::attachments::max_message_attachment_bytes - largest;
  const struct {
    const char* what;
    json::array attachments;
    std::size_t pad;
    std::int64_t status;
    const char* code;
    const char* message; // a part of the error's message
  } cases[] = {
      // Taken in: the agent goes on to the tab's connection, which this tab has none of.
      {"at the limit",
       {text_file("a.txt", largest), text_file("b.txt", rest)},
       0,
       200,
       "bad_request",
       "This tab has no connection yet"},
      {"a byte over",
       {text_file("a.txt", largest), text_file("b.txt", rest + 1)},
       0,
       200,
       "bad_request",
       "The attachments are too large together"},
      {"more than the share",
       {},
       tablet_inflight_limit,
       413,
       "too_large",
       "Attachments may be at most 32 MiB together."},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    send_padded(*tablet,
                rpc_request(++id, "agent.send",
                            {{"tabId", "files"}, {"text", "look"}, {"attachments", c.attachments}}),
                c.pad);
    const json::value answer = answer_of(*tablet, id);
    ASSERT_FALSE(answer.is_null()) << c.what;
    EXPECT_EQ(answer.at("status"), c.status) << c.what;
    const json::value& error = answer.at("body").at("error");
    EXPECT_EQ(error.at("code"), c.code) << c.what;
    EXPECT_NE(text_at(error, "message").find(c.message), std::string::npos)
        << c.what << ": " << json::serialize(error);
    send_padded(*tablet, rpc_request(++id, "app.state", {}), 0);
    EXPECT_EQ(answer_body(*tablet, id).at("result").at("remote"), true) << c.what;
    EXPECT_EQ(held_when(*host, "kfiles", 0), 0u) << c.what;
  }
}

// A paired test tablet and, on the computer, the environments its requests are judged against.
struct GuardedTabletTest : TabletTest {
  // "prod" protected with the connection "pg" and its `guards` besides, "dev" open with "lite",
  // and "qa" open and empty; each connection of `conn_fields` and `secrets`.
  void guard_envs(json::object guards, const json::object& conn_fields,
                  const json::object& secrets = {}) {
    const auto env = [&](json::object fields) {
      return text_at(result_of(call("env.save", json::serialize(json::object{{"env", fields}}))),
                     "id");
    };
    const auto conn = [&](const std::string& env_id, std::string_view name) {
      json::object fields = conn_fields;
      fields["envId"] = env_id;
      fields["name"] = name;
      return text_at(result_of(call("conn.save", json::serialize(json::object{
                                                     {"conn", fields}, {"secrets", secrets}}))),
                     "id");
    };
    guards["name"] = "prod";
    guards["protected"] = true;
    prod = env(guards);
    dev = env({{"name", "dev"}});
    qa = env({{"name", "qa"}});
    guarded_conn = conn(prod, "pg");
    open_conn = conn(dev, "lite");
  }

  std::string prod, dev, qa, guarded_conn, open_conn; // ids
};

// A paired tablet acts for the person, but every request that would weaken what guards the
// computer, the team or the outside clients is refused, changes nothing and is written to the
// tablets' log; raising a guard and the changes the tablet's page makes still go through.
TEST_F(GuardedTabletTest, ATabletNeverWeakensASafetySettingButMakesEveryOtherChange) {
  ASSERT_FALSE(connected_screen(*tablet).is_null());
  guard_envs({{"requireTls", true}, {"aiPolicy", "schema"}},
             {{"kind", "postgres"}, {"host", "127.0.0.1"}, {"port", 1}, {"readUser", "reader"}});
  const auto unchanged = [&] {
    return json::array{result_of(call("tree.get")), result_of(call("mcp.tokens")),
                       result_of(call("app.state")).at("prefs")};
  };
  const json::array before = unchanged();
  const auto prod_with = [&](json::object fields) {
    fields["id"] = prod;
    fields["name"] = "prod";
    return json::object{{"env", fields}};
  };
  const struct {
    const char* method;
    json::object params;
    const char* reason; // the refusal's reason key; empty when the change is made
  } cases[] = {
      {"env.save", prod_with({{"protected", false}}), "safety"},
      {"env.save", prod_with({{"requireTls", false}}), "safety"},
      {"env.save", prod_with({{"aiPolicy", "full"}}), "safety"},
      {"env.delete", {{"id", prod}}, "safety"},
      {"obj.move", {{"id", guarded_conn}, {"envId", dev}}, "safety"},
      {"conn.save",
       {{"conn",
         {{"id", guarded_conn},
          {"envId", dev},
          {"name", "pg"},
          {"kind", "postgres"},
          {"host", "127.0.0.1"},
          {"port", 1},
          {"readUser", "reader"}}}},
       "safety"},
      {"team.settings.save", {{"settings", {{"audit", false}}}}, "safety"},
      {"team.roles.save", {{"role", {{"name", "dev"}, {"access", json::object{}}}}}, "safety"},
      {"team.setRole", {{"memberId", "m1"}, {"roleId", "admin"}}, "safety"},
      {"prefs.set", {{"patch", {{"confirmWritesInTest", false}}}}, "settings"},
      {"mcp.tokens.create", {{"name", "Claude Code"}, {"autoApproveWrites", true}}, "tokens"},
      {"mcp.grants.update", {{"id", "g1"}, {"autoApproveWrites", true}}, "tokens"},
      // Where a connection's stored passwords go, and a device's confirmation, stay with the
      // computer.
      {"conn.acceptTarget", {{"connId", guarded_conn}, {"target", {{"host", "10.0.0.9"}}}}, "keys"},
      {"team.askConfirmation", json::object{}, "pairing"},
      // Raised guards, and what the page itself changes.
      {"env.save", prod_with({{"aiPolicy", "off"}}), ""},
      {"env.save", {{"env", {{"id", dev}, {"name", "dev"}, {"protected", true}}}}, ""},
      {"obj.move", {{"id", open_conn}, {"envId", prod}}, ""},
      {"env.delete", {{"id", qa}}, ""},
      {"env.save", {{"env", {{"name", "scratch"}}}}, ""},
      {"prefs.set", {{"patch", {{"theme", "dark"}}}}, ""},
  };
  std::vector<std::string> refused;
  for (const auto& c : cases) {
    std::int64_t status = 0;
    const json::value answer =
        answer_to(*tablet, {{"cmd", "rpc"}, {"method", c.method}, {"params", c.params}}, status);
    const std::string what = std::string(c.method) + " " + json::serialize(c.params);
    ASSERT_TRUE(answer.is_object()) << what;
    if (*c.reason) {
      refused.emplace_back(c.method);
      ASSERT_TRUE(answer.as_object().contains("error")) << what << ": " << json::serialize(answer);
      EXPECT_EQ(answer.at("error").at("data").at("reason"), c.reason) << what;
      EXPECT_EQ(unchanged(), before) << what;
    } else {
      EXPECT_TRUE(answer.as_object().contains("result")) << what << ": " << json::serialize(answer);
    }
  }
  std::int64_t status = 0;
  const json::value said = answer_to(
      *tablet, {{"cmd", "rpc"}, {"method", "env.delete"}, {"params", {{"id", prod}}}}, status);
  EXPECT_EQ(said.at("error").at("message"),
            "This guards your data, and that change can only be made on the computer (use "
            "Lanternix on the computer).");
  refused.emplace_back("env.delete");

  // The log, newest first, holds each refusal with its method.
  std::vector<std::string> logged;
  const json::value log = result_of(call("tablets.log"));
  for (const json::value& entry : log.as_array()) {
    if (entry.at("kind") == "refused") {
      logged.insert(logged.begin(), text_at(entry, "outcome"));
    }
  }
  EXPECT_EQ(logged, refused);
  const json::value tree = result_of(call("tree.get"));
  EXPECT_NE(json::serialize(tree).find(R"("aiPolicy":"off")"), std::string::npos);
}

// A protection the tablet could not turn off still guards the environment from an outside
// client whose token writes without asking elsewhere: its write waits for a person.
TEST_F(GuardedTabletTest, AfterARefusedProtectionChangeAnAutoApprovingTokenStillAsksAPerson) {
  const auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  ASSERT_FALSE(connected_screen(*tablet).is_null());
  // Outside clients may run statements on prod's data, each write once a person allowed it.
  guard_envs({{"aiPolicy", "full"}},
             {{"kind", "postgres"},
              {"host", "127.0.0.1"},
              {"port", server->port()},
              {"readUser", server->user()},
              {"writeUser", server->user()}},
             {{"readPassword", server->password()}, {"writePassword", server->password()}});
  std::int64_t status = 0;
  const json::value refused =
      answer_to(*tablet,
                {{"cmd", "rpc"},
                 {"method", "env.save"},
                 {"params", {{"env", {{"id", prod}, {"name", "prod"}, {"protected", false}}}}}},
                status);
  ASSERT_EQ(refused.at("error").at("data").at("reason"), "safety") << json::serialize(refused);

  const std::string update = fmt::format("CREATE TABLE tablet_guarded_{} (n int)", now_ms());
  auto calling =
      outside_execute(R"({"name":"Claude Code","autoApproveWrites":true})", "prod/pg", update);
  const json::value pending = first_pending([&] { return result_of(call("approval.pending")); });
  ASSERT_TRUE(pending.is_object())
      << "the write did not wait for a person: " << json::serialize(calling.get());
  result_of(call("approval.respond", json::serialize(json::object{{"id", pending.at("id")}})));
  EXPECT_EQ(calling.get().at("call").at("isError"), true);
}

// A "pair" the relay sends under a paired tablet's id never takes that tablet's place: it is
// refused at once with why, the log says so, and the paired tablet keeps its key and connects.
// Two requests under one new id: allowing one ends the other with the same word.
TEST_F(TabletTest, APairUnderAPairedTabletsIdLeavesThatTabletInPlace) {
  const json::value screen = paired_screen(*tablet);
  ASSERT_FALSE(screen.is_null());
  const std::string already =
      "pair-denied: This tablet is already paired with this computer: remove it there to pair it "
      "again.";
  const auto pair = [](RelaySocket& socket, std::string_view name) {
    socket.send({{"op", "pair"},
                 {"pk", remote::b64url(remote::generate_key_pair().public_key)},
                 {"name", name}});
    return op_and_reason(socket.next());
  };
  {
    RelaySocket newcomer(pool, tablet_address(online, text_at(screen, "id")));
    ASSERT_TRUE(newcomer.open());
    ASSERT_EQ(op_and_reason(newcomer.next()), "ready");
    EXPECT_EQ(pair(newcomer, "Newcomer"), already);
  }
  const json::value status = result_of(call("tablets.status"));
  EXPECT_EQ(status.at("pairings"), json::array());
  EXPECT_EQ(status.at("screens"), json::array{screen});
  EXPECT_EQ(result_of(call("tablets.log")).at(0).at("outcome"), "already paired");
  tablet->command({{"cmd", "connect"}});
  EXPECT_FALSE(tablet->next("ready").is_null());

  RelaySocket first(pool, tablet_address(online, "ktwin"));
  RelaySocket second(pool, tablet_address(online, "ktwin"));
  for (RelaySocket* socket : {&first, &second}) {
    ASSERT_TRUE(socket->open());
    ASSERT_EQ(op_and_reason(socket->next()), "ready");
    ASSERT_EQ(pair(*socket, "Twin"), "pair-commit");
    socket->send({{"op", "pair-nonce"},
                  {"n", remote::b64url(remote::Bytes(remote::pairing_nonce_size, 0x11))}});
    ASSERT_EQ(op_and_reason(socket->next()), "pair-reveal");
  }
  const auto waiting = waiting_pairings();
  ASSERT_EQ(waiting.size(), 2u);
  result_of(call("tablets.allow", json::serialize(json::object{{"id", waiting.front()}})));
  EXPECT_EQ(op_and_reason(first.next()), "pair-ok");
  EXPECT_EQ(op_and_reason(second.next()), already);
  EXPECT_EQ(waiting_pairings(), std::vector<std::string>());
  EXPECT_EQ(call("tablets.allow", json::serialize(json::object{{"id", waiting.back()}})),
            R"({"error":{"code":"not_found","message":"This pairing request has already ended"}})");
}

} // namespace
} // namespace lanternix::core::test
