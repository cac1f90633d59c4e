// A paired tablet in the wrong hands, within the methods it is allowed, against a real core on the
// relay stand-in with real PostgreSQL and sshd: it never has the computer deliver a stored
// password or key to a server of its choosing, nor trust a certificate, a host key or an Admin it
// did not trust before. Every such request is refused (or, for a model's key, the key dropped),
// changes nothing and is logged; servers the test runs in the attacker's place receive no password
// and no key; the same changes from the computer's own window are made as before.
#include "core/connections/tests/tunnel_fixture.hpp"
#include "core/remote/tests/tablets_fixture.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "testing/peers/messages/messages_standin.hpp"
#include "testing/peers/thread_listener.hpp"

#include <arpa/inet.h>
#include <boost/json/value_from.hpp>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <sys/socket.h>

namespace lanternix::core::test {
namespace {

using lanternix::testing::MessagesStandIn;

// A server of the test's own in the attacker's place: it answers like PostgreSQL up to the point
// where a client sends its password in the clear, and keeps every byte it is sent.
class PasswordTrap {
public:
  PasswordTrap()
      : listener_([this](lanternix::testing::ThreadListener&, int fd) { serve(fd); }) {}

  std::uint16_t port() const { return listener_.port(); }

  std::string received() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

private:
  // Exactly `size` bytes, or fewer when the client went away.
  std::string read_exact(int fd, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t got = ::recv(fd, bytes.data() + have, size - have, 0);
      if (got <= 0) {
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    return bytes;
  }

  static std::uint32_t be32(std::string_view bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return ntohl(value);
  }

  void serve(int fd) {
    constexpr std::uint32_t ssl_request = 80877103, gss_request = 80877104;
    while (true) { // the start: messages of a length and a code, with no type byte
      const std::string head = read_exact(fd, 8);
      if (head.size() < 8) {
        return;
      }
      const std::uint32_t code = be32(std::string_view(head).substr(4));
      if (code == ssl_request || code == gss_request) {
        (void)::send(fd, "N", 1, MSG_NOSIGNAL); // no TLS here: the client goes on in the clear
        continue;
      }
      (void)read_exact(fd, std::max<std::uint32_t>(be32(head), 8) - 8);
      break;
    }
    constexpr char clear_text_password[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
    (void)::send(fd, clear_text_password, sizeof clear_text_password, MSG_NOSIGNAL);
    const std::string type_and_length = read_exact(fd, 5);
    if (type_and_length.size() == 5) {
      (void)read_exact(fd, std::max<std::uint32_t>(be32(type_and_length.substr(1)), 4) - 4);
    }
  }

  mutable std::mutex mutex_;
  std::string bytes_;
  lanternix::testing::ThreadListener listener_; // last: stopping joins its threads first
};

// The sshd of the attacker's place signs in the same account: a password or key delivered there
// would show as an accepted or failed sign-in in its log.
bool sign_in_tried(const lanternix::testing::SshServer& server) {
  const std::string log = server.log();
  return log.find("Accepted") != std::string::npos || log.find("Failed") != std::string::npos;
}

struct TabletSecretsTest : TabletTest {
  void SetUp() override {
    TabletTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_FALSE(connected_screen(*tablet).is_null());
  }

  // The answer of the tablet's request: {"result"} or {"error"}.
  json::value from_tablet(std::string_view method, json::object params) {
    std::int64_t status = 0;
    const json::value answer =
        answer_to(*tablet, {{"cmd", "rpc"}, {"method", method}, {"params", params}}, status);
    EXPECT_EQ(status, 200) << method;
    return answer;
  }

  std::string save(std::string_view method, json::object params) {
    return text_at(result_of(call(std::string(method), json::serialize(params))), "id");
  }

  // The refused methods of the tablets' log, oldest first.
  std::vector<std::string> logged_refusals() {
    std::vector<std::string> logged;
    const json::value log = result_of(call("tablets.log"));
    for (const json::value& entry : log.as_array()) {
      if (entry.at("kind") == "refused") {
        logged.insert(logged.begin(), text_at(entry, "outcome"));
      }
    }
    return logged;
  }
};

// The connection "pg" at the real PostgreSQL with both its passwords stored, and "via" through the
// tunnel "jump" at the real sshd, whose password and host key are stored too. From the tablet:
// every way of pointing them, or what they trust, somewhere else is refused with why; nothing
// changes; each refusal is logged; and afterwards the saved connections still open where they were
// saved for, while the attacker's PostgreSQL and sshd have received nothing.
TEST_F(TabletSecretsTest, ATabletCannotSendTheStoredSecretsSomewhereNew) {
  const auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  auto* sshd = ssh_server();
  SSH_SERVER_OR_SKIP(sshd);
  LANTERNIX_REQUIRE_PROGRAM(!sshd->password().empty(), "password sign-in needs root");
  lanternix::testing::SshServer attacker_sshd;
  ASSERT_TRUE(attacker_sshd.start());
  PasswordTrap trap;

  const std::string env = save("env.save", {{"env", {{"name", "dev"}}}});
  const json::object pg{{"envId", env},
                        {"name", "pg"},
                        {"kind", "postgres"},
                        {"host", "127.0.0.1"},
                        {"port", server->port()},
                        {"readUser", server->user()},
                        {"writeUser", server->user()}};
  const json::object passwords{{"readPassword", server->password()},
                               {"writePassword", server->password()}};
  const std::string pg_id = save("conn.save", {{"conn", pg}, {"secrets", passwords}});
  json::object jump{{"envId", env},         {"name", "jump"}, {"host", "127.0.0.1"},
                    {"port", sshd->port()}, {"user", sshd->user()}, {"auth", "password"}};
  const std::string jump_id =
      save("tunnel.save", {{"tunnel", jump}, {"secrets", {{"password", sshd->password()}}}});
  result_of(call("tunnel.trustHostKey",
                 json::serialize(json::object{{"tunnelId", jump_id},
                                              {"fingerprint", sshd->host_key_fingerprint()}})));
  jump["id"] = jump_id;
  jump["hostKey"] = sshd->host_key_fingerprint();
  json::object via = pg;
  via["name"] = "via";
  via["tunnelId"] = jump_id;
  const std::string via_id = save("conn.save", {{"conn", via}, {"secrets", passwords}});
  // A connection this computer alone pins (as a member who does not own it would): the pin lives
  // in the computer's own table, not in the saved record.
  json::object pinned_here = pg;
  pinned_here["name"] = "pinned here";
  pinned_here["id"] = save("conn.save", {{"conn", pinned_here}, {"secrets", passwords}});
  ASSERT_TRUE(pin_put(core->store, "cert", text_at(pinned_here, "id"), std::string(64, 'b')));
  // A pin this computer keeps for an object of another workspace (pins go by id alone).
  const std::string foreign_id = "0b3c7a52-7d0e-4f59-9d3e-2f6f3a1b9c11";
  ASSERT_TRUE(pin_put(core->store, "cert", foreign_id, std::string(64, 'c')));
  ASSERT_TRUE(pin_put(core->store, "ssh", foreign_id, "SHA256:" + std::string(43, 'F')));
  const std::string other_env = save("env.save", {{"env", {{"name", "scratch"}}}});
  // A tunnel of the tablet's own, to its own server with its own password: that is its to make.
  const json::value made = from_tablet(
      "tunnel.save", {{"tunnel",
                       {{"envId", env},
                        {"name", "mine"},
                        {"host", "127.0.0.1"},
                        {"port", attacker_sshd.port()},
                        {"user", sshd->user()},
                        {"auth", "password"}}},
                      {"secrets", {{"password", "the tablet's own"}}}});
  ASSERT_TRUE(made.as_object().contains("result")) << json::serialize(made);
  const std::string mine_id = text_at(made.at("result"), "id");

  const auto unchanged = [&] {
    const auto pins = core->store.query(
        "SELECT kind || ' ' || target || ' ' || fp FROM pins ORDER BY kind, target",
        [](const sqlite::Statement& row) { return row.column_text(0); });
    return json::array{result_of(call("tree.get")), json::value_from(pins.value())};
  };
  const json::array before = unchanged();
  const auto with = [](json::object fields, const json::object& changes) {
    for (const auto& [key, value] : changes) {
      fields[key] = value;
    }
    return fields;
  };
  json::object saved_pg = pg;
  saved_pg["id"] = pg_id;
  json::object saved_via = via;
  saved_via["id"] = via_id;
  const json::object to_trap{{"host", "127.0.0.1"}, {"port", trap.port()}};
  const json::object to_attacker_sshd{{"port", attacker_sshd.port()}};
  const std::string other_pin(64, 'a'); // a certificate fingerprint of no server here
  const struct {
    const char* what;
    const char* method;
    json::object params;
    const char* reason;
  } cases[] = {
      {"repointed at the trap", "conn.save", {{"conn", with(saved_pg, to_trap)}}, "secret_target"},
      {"repointed, one password again", "conn.save",
       {{"conn", with(saved_pg, to_trap)}, {"secrets", {{"readPassword", "new"}}}},
       "secret_target"},
      {"TLS off", "conn.save", {{"conn", with(saved_pg, {{"tls", "disable"}})}}, "secret_target"},
      {"another kind", "conn.save", {{"conn", with(saved_pg, {{"kind", "mysql"}})}},
       "secret_target"},
      {"another account", "conn.save", {{"conn", with(saved_pg, {{"readUser", "someone"}})}},
       "secret_target"},
      {"transport options", "conn.save",
       {{"conn", with(saved_pg, {{"options", {{"sslrootcert", "/tmp/x"}}}})}}, "secret_target"},
      {"through the tablet's tunnel", "conn.save",
       {{"conn", with(saved_pg, {{"tunnelId", mine_id}})}}, "secret_target"},
      {"direct instead of through its tunnel", "conn.save",
       {{"conn", with(saved_via, {{"tunnelId", nullptr}})}}, "secret_target"},
      {"a certificate pinned", "conn.save", {{"conn", with(saved_pg, {{"pinnedCert", other_pin}})}},
       "trust"},
      {"a new connection pinning a certificate", "conn.save",
       {{"conn", with(pg, {{"name", "new"}, {"pinnedCert", other_pin}})}}, "trust"},
      {"the computer's own pin set aside in a test", "conn.test",
       {{"conn", with(pinned_here, {{"pinnedCert", nullptr}})}}, "secret_target"},
      {"the computer's own pin removed", "conn.save",
       {{"conn", with(pinned_here, {{"pinnedCert", nullptr}})}}, "trust"},
      {"a test under another environment's guards", "conn.test",
       {{"conn", with(saved_pg, {{"envId", other_env}})}}, "secret_target"},
      {"a new connection under the id of this computer's pin", "conn.save",
       {{"conn", with(pg, {{"id", foreign_id}, {"pinnedCert", nullptr}})}}, "trust"},
      {"a new tunnel under an id of its choosing", "tunnel.save",
       {{"tunnel", with(jump, {{"id", foreign_id}, {"hostKey", nullptr}})},
        {"secrets", {{"password", "own"}}}},
       "trust"},
      {"a test of the repointed connection", "conn.test",
       {{"conn", with(saved_pg, to_trap)}}, "secret_target"},
      {"a certificate trusted", "conn.trustCert", {{"connId", pg_id}, {"fingerprint", other_pin}},
       "trust"},
      {"the tunnel at the attacker's sshd with its key", "tunnel.save",
       {{"tunnel", with(jump, {{"port", attacker_sshd.port()},
                               {"hostKey", attacker_sshd.host_key_fingerprint()}})}},
       "trust"},
      {"the tunnel at the attacker's sshd", "tunnel.save",
       {{"tunnel", with(jump, to_attacker_sshd)}}, "secret_target"},
      {"the tunnel elsewhere with a password of its own", "tunnel.save",
       {{"tunnel", with(jump, to_attacker_sshd)}, {"secrets", {{"password", "own"}}}},
       "secret_target"},
      {"the tunnel's host key removed", "tunnel.save", {{"tunnel", with(jump, {{"hostKey", nullptr}})}},
       "trust"},
      {"the tunnel as another user", "tunnel.save", {{"tunnel", with(jump, {{"user", "root"}})}},
       "secret_target"},
      {"a test of the repointed tunnel", "tunnel.test", {{"tunnel", with(jump, to_attacker_sshd)}},
       "secret_target"},
      {"a host key trusted", "tunnel.trustHostKey",
       {{"tunnelId", jump_id}, {"fingerprint", attacker_sshd.host_key_fingerprint()}}, "trust"},
  };
  std::vector<std::string> refused;
  for (const auto& c : cases) {
    const json::value answer = from_tablet(c.method, c.params);
    ASSERT_TRUE(answer.as_object().contains("error")) << c.what << ": " << json::serialize(answer);
    EXPECT_EQ(answer.at("error").at("code"), "local_only") << c.what;
    EXPECT_EQ(answer.at("error").at("data").at("reason"), c.reason) << c.what;
    EXPECT_NE(text_at(answer.at("error"), "message").find("(use Lanternix on the computer)."),
              std::string::npos)
        << c.what;
    EXPECT_EQ(unchanged(), before) << c.what;
    refused.emplace_back(c.method);
  }
  EXPECT_EQ(logged_refusals(), refused);

  // What is saved still opens where it was saved for, through the tunnel too.
  for (const std::string& id : {pg_id, via_id}) {
    const json::value opened = from_tablet("conn.open", {{"connId", id}});
    EXPECT_TRUE(opened.as_object().contains("result")) << json::serialize(opened);
  }
  EXPECT_EQ(trap.received(), "");
  EXPECT_FALSE(sign_in_tried(attacker_sshd)) << attacker_sshd.log();

  // Changes that send no stored secret anywhere new still go through: a new name, a new
  // connection of the tablet's own through its own tunnel, and the connection pointed elsewhere
  // with every password entered again.
  const json::value renamed =
      from_tablet("conn.save", {{"conn", with(saved_pg, {{"name", "pg2"}})}});
  EXPECT_TRUE(renamed.as_object().contains("result")) << json::serialize(renamed);
  // A connection pinned at this computer alone, saved as its sheet sends it: the tree tells the
  // page which pin the computer holds, and the page then leaves the pin out.
  const std::string held_pin(64, 'b');
  EXPECT_NE(json::serialize(result_of(call("tree.get"))).find("\"heldPin\":\"" + held_pin + "\""),
            std::string::npos);
  const json::value renamed_here =
      from_tablet("conn.save", {{"conn", with(pinned_here, {{"name", "pinned here too"}})}});
  EXPECT_TRUE(renamed_here.as_object().contains("result")) << json::serialize(renamed_here);
  EXPECT_EQ(pin_get(core->store, "cert", text_at(pinned_here, "id")), held_pin);
  const json::value own = from_tablet(
      "conn.save", {{"conn", with(pg, {{"name", "the tablet's own"}, {"tunnelId", mine_id}})},
                    {"secrets", {{"readPassword", "the tablet's own"}}}});
  EXPECT_TRUE(own.as_object().contains("result")) << json::serialize(own);
  const json::value moved = from_tablet(
      "conn.save", {{"conn", with(saved_pg, to_trap)},
                    {"secrets", {{"readPassword", "typed on the tablet"}, {"writePassword", ""}}}});
  EXPECT_TRUE(moved.as_object().contains("result")) << json::serialize(moved);
  (void)from_tablet("conn.open", {{"connId", pg_id}});
  EXPECT_EQ(trap.received().find(server->password()), std::string::npos);
  EXPECT_NE(trap.received().find("typed on the tablet"), std::string::npos) << trap.received();
}

// A connection still naming a tunnel that is gone (as a sync can leave it) sends its traffic
// through whatever tunnel is saved under that id next: a tablet may not be the one to make it.
TEST_F(TabletSecretsTest, ATunnelMadeAgainUnderAGoneOnesIdIsTheComputers) {
  const std::string env = save("env.save", {{"env", {{"name", "dev"}}}});
  json::object jump{{"envId", env}, {"name", "jump"}, {"host", "127.0.0.1"},
                    {"port", 22},   {"user", "deploy"}, {"auth", "password"}};
  jump["id"] = save("tunnel.save", {{"tunnel", jump}, {"secrets", {{"password", "ssh secret"}}}});
  save("conn.save", {{"conn",
                      {{"envId", env},
                       {"name", "via"},
                       {"kind", "postgres"},
                       {"host", "10.0.0.5"},
                       {"port", 5432},
                       {"tunnelId", jump.at("id")},
                       {"readUser", "reader"}}},
                     {"secrets", {{"readPassword", "db secret"}}}});
  ASSERT_TRUE(core->store.execute("UPDATE objects SET deleted = 1 WHERE id = ?",
                                  text_at(jump, "id")));
  ASSERT_TRUE(reload_current_workspace(*core, RequestScope{}));
  const json::value before = result_of(call("tree.get"));

  jump["port"] = 2222; // the attacker's sshd
  const json::value made =
      from_tablet("tunnel.save", {{"tunnel", jump}, {"secrets", {{"password", "the tablet's"}}}});
  ASSERT_TRUE(made.as_object().contains("error")) << json::serialize(made);
  EXPECT_EQ(made.at("error").at("data").at("reason"), "trust");
  EXPECT_EQ(result_of(call("tree.get")), before);
  jump.erase("id");
  EXPECT_TRUE(from_tablet("tunnel.save", {{"tunnel", jump}, {"secrets", {{"password", "own"}}}})
                  .as_object()
                  .contains("result"));
}

// The answers to the `count` requests sent on the channel, by id; fewer when the channel ended.
std::map<std::int64_t, json::value> answers_on(RawTablet& channel, std::size_t count) {
  std::map<std::int64_t, json::value> answers;
  while (answers.size() < count) {
    const json::value message = channel.next_message();
    if (!message.is_object()) {
      break;
    }
    if (message.at("t") == "res") {
      answers[message.at("id").as_int64()] = json::parse(message.at("b").as_string());
    }
  }
  return answers;
}

// A tablet that switches its workspace while its own request is on the way cannot have the rules
// judge it in one workspace and the handler carry it out in the other: the saved connection the
// rules would refuse to repoint (in the workspace where it is) is never repointed, whichever way
// the race goes, and no request passes judged in a workspace where the connection is absent.
TEST_F(TabletSecretsTest, ASwitchOfWorkspaceRacingARequestMovesNothingTheRulesDidNotJudge) {
  QuickInvites quick;
  const std::string personal = current_workspace(*core, {})->id;
  const std::string env = save("env.save", {{"env", {{"name", "dev"}}}});
  json::object conn{{"envId", env},   {"name", "raced"},     {"kind", "postgres"},
                    {"host", "db.internal"}, {"port", 5432}, {"readUser", "reader"}};
  conn["id"] = save("conn.save", {{"conn", conn}, {"secrets", {{"readPassword", "raced secret"}}}});
  const std::string team =
      text_at(result_of(call("ws.createTeam", R"({"name":"Ops"})")).at("workspace"), "id");
  auto host = current_remote_host(*core);
  ASSERT_TRUE(host);
  auto [switcher, saver] = two_raw_channels(*host, "krace");
  ASSERT_TRUE(switcher && saver);

  json::object repointed = conn;
  repointed["host"] = "127.0.0.1";
  repointed["port"] = 1; // the attacker's
  constexpr int rounds = 300;
  std::int64_t id = 0;
  for (int round = 0; round < rounds; ++round) {
    send_padded(*switcher, rpc_request(++id, "ws.switch", {{"id", round % 2 ? team : personal}}), 0);
    send_padded(*saver, rpc_request(++id, "conn.save", {{"conn", repointed}}), 0);
  }
  const auto saved = answers_on(*saver, rounds);
  ASSERT_EQ(saved.size(), std::size_t(rounds));
  for (const auto& [request, answer] : saved) {
    EXPECT_TRUE(answer.as_object().contains("error")) << request << ": " << json::serialize(answer);
  }
  EXPECT_EQ(answers_on(*switcher, rounds).size(), std::size_t(rounds));
  const WsObject* kept = find_object(*core->workspaces.record(personal), text_at(conn, "id"));
  ASSERT_TRUE(kept && kept->read);
  EXPECT_EQ(conn_body_from_json(*kept->read).value().host, "db.internal");
}

// The same changes made in the computer's own window are the person's decision there: they are
// made as before, and the trap, which the tablet never reached, does receive what the person sent
// it (so its silence above means something).
TEST_F(TabletSecretsTest, TheSameChangesFromTheWindowAreMade) {
  const auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  PasswordTrap trap;
  const std::string env = save("env.save", {{"env", {{"name", "dev"}}}});
  json::object pg{{"envId", env},
                  {"name", "pg"},
                  {"kind", "postgres"},
                  {"host", "127.0.0.1"},
                  {"port", server->port()},
                  {"readUser", server->user()}};
  pg["id"] = save("conn.save", {{"conn", pg}, {"secrets", {{"readPassword", server->password()}}}});
  pg["port"] = trap.port();
  result_of(call("conn.save", json::serialize(json::object{{"conn", pg}})));
  pg["tls"] = "disable";
  result_of(call("conn.save", json::serialize(json::object{{"conn", pg}})));
  (void)call("conn.open", json::serialize(json::object{{"connId", pg.at("id")}}));
  EXPECT_NE(trap.received().find(server->password()), std::string::npos) << trap.received();
  const std::string pin(64, 'a');
  result_of(call("conn.trustCert",
                 json::serialize(json::object{{"connId", pg.at("id")}, {"fingerprint", pin}})));
  const std::string tree = json::serialize(result_of(call("tree.get")));
  EXPECT_NE(tree.find(fmt::format(R"("port":{})", trap.port())), std::string::npos) << tree;
  EXPECT_NE(tree.find(R"("tls":"disable")"), std::string::npos) << tree;
  EXPECT_NE(tree.find(pin), std::string::npos) << tree;
  EXPECT_EQ(logged_refusals(), std::vector<std::string>());
}

// A model's stored key belongs to its endpoint's origin: a tablet moving the endpoint to another
// port keeps the record but not the key, and neither a test nor a message sent afterwards brings
// the listener there any key.
TEST_F(TabletSecretsTest, AModelMovedToAnotherPortFromATabletSendsNoKey) {
  const auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  MessagesStandIn endpoint;
  MessagesStandIn elsewhere; // the same host, another port
  const std::string env = save("env.save", {{"env", {{"name", "dev"}}}});
  const std::string conn =
      save("conn.save", {{"conn",
                          {{"envId", env},
                           {"name", "pg"},
                           {"kind", "postgres"},
                           {"host", "127.0.0.1"},
                           {"port", server->port()},
                           {"readUser", server->user()}}},
                         {"secrets", {{"readPassword", server->password()}}}});
  json::object model{{"id", "m1"},
                     {"name", "Direct"},
                     {"baseUrl", endpoint.base_url()},
                     {"model", "stand-in-model"},
                     {"runner", "direct"}};
  result_of(call("models.save",
                 json::serialize(json::object{{"model", model}, {"apiKey", "sk-stored"}})));
  model["baseUrl"] = elsewhere.base_url();
  const json::value moved = from_tablet("models.save", {{"model", model}});
  ASSERT_TRUE(moved.as_object().contains("result")) << json::serialize(moved);
  EXPECT_EQ(moved.at("result").at("hasKey"), false);
  (void)from_tablet("models.test", {{"id", "m1"}});
  const json::value sent = from_tablet("agent.send", {{"tabId", "t1"},
                                                      {"text", "hello"},
                                                      {"context", {{"connId", conn}}},
                                                      {"model", {{"kind", "custom"}, {"id", "m1"}}}});
  EXPECT_TRUE(sent.as_object().contains("result")) << json::serialize(sent);
  EXPECT_TRUE(elsewhere.wait_for_messages(2, answer_limit));
  for (const auto& request : elsewhere.message_requests()) {
    EXPECT_EQ(request.headers.count("x-api-key") + request.headers.count("authorization"), 0u);
    EXPECT_EQ(request.body.find("sk-stored"), std::string::npos);
  }
  EXPECT_TRUE(endpoint.message_requests().empty());
}

// In a team workspace a tablet may invite a person with any role but the Admin's, and remove
// nobody, not even by cancelling an invitation; the page is told so beforehand, from the same
// rows: the Admin role's id among the roles an invitation may not name, and role changes,
// cancelling, team settings, roles and trust decisions as refused outright.
TEST_F(TabletSecretsTest, ATabletInvitesAnyoneButAnAdmin) {
  QuickInvites quick;
  const std::string team =
      text_at(result_of(call("ws.createTeam", R"({"name":"Ops"})")).at("workspace"), "id");
  ASSERT_TRUE(from_tablet("ws.switch", {{"id", team}}).as_object().contains("result"));
  const std::string dev =
      text_at(result_of(call("team.roles.save", R"({"role":{"name":"Dev"}})")), "id");
  std::string admin;
  const json::value roles = result_of(call("team.roles"));
  for (const json::value& role : roles.as_array()) {
    if (role.at("builtin") == true) {
      admin = text_at(role, "id");
    }
  }
  ASSERT_FALSE(admin.empty());
  cloud->add_account(person("bob", "bob@x.io"));
  cloud->add_account(person("carol", "carol@x.io"));

  const json::value controls = from_tablet("tablet.controls", {}).at("result");
  EXPECT_EQ(controls.at("limits").at("team.invite").at("roleId").at("passes"),
            json::parse(fmt::format(R"({{"not":["{}"]}})", admin)));
  for (const char* method : {"team.setRole", "team.settings.save", "team.roles.save",
                             "team.roles.delete", "team.cancelInvite", "conn.trustCert",
                             "tunnel.trustHostKey", "mcp.tokens.create", "tablets.allow"}) {
    EXPECT_TRUE(controls.at("refused").as_object().contains(method)) << method;
  }
  EXPECT_FALSE(controls.at("refused").as_object().contains("team.invite"));
  // Each limit carries the reason a request would get.
  const json::value& prefs = controls.at("limits").at("prefs.set");
  EXPECT_EQ(prefs.at("mcpPort").at("reason"), "mcp_server");
  EXPECT_EQ(prefs.at("claudePath").at("reason"), "claude_cli");
  EXPECT_EQ(prefs.at("patch").at("reason"), "settings");
  EXPECT_EQ(controls.at("limits").at("env.delete").at("id").at("passes"), "not protected");
  EXPECT_EQ(controls.at("refused").at("conn.trustCert").at("message"),
            "Trusting a certificate, a host key or a connection's new target is only done on the "
            "computer (use Lanternix on the computer).");

  const auto invites = [&] { return cloud->requests_of("POST /v1/workspaces/" + team + "/members"); };
  const json::value as_admin =
      from_tablet("team.invite", {{"email", "carol@x.io"}, {"roleId", admin}});
  EXPECT_EQ(as_admin.at("error").at("data").at("reason"), "safety") << json::serialize(as_admin);
  EXPECT_TRUE(invites().empty());
  const json::value as_dev = from_tablet("team.invite", {{"email", "bob@x.io"}, {"roleId", dev}});
  EXPECT_TRUE(as_dev.as_object().contains("result")) << json::serialize(as_dev);
  EXPECT_EQ(invites().size(), 1u);

  // Cancelling runs the removal of a member, and whether the member joined meanwhile is the
  // cloud's to say: an Admin here, and Bob, whom another Admin's computer may have confirmed
  // since the last sync. Both stay with the computer.
  const std::string me = current_workspace(*core, {})->me.member_id;
  const std::string bob = text_at(as_dev.at("result"), "id");
  for (const std::string& member : {me, bob}) {
    const json::value removing = from_tablet("team.cancelInvite", {{"memberId", member}});
    EXPECT_EQ(removing.at("error").at("data").at("reason"), "pairing") << json::serialize(removing);
    EXPECT_TRUE(
        cloud->requests_of("DELETE /v1/workspaces/" + team + "/members/" + member).empty());
  }
  EXPECT_EQ(logged_refusals(),
            (std::vector<std::string>{"team.invite", "team.cancelInvite", "team.cancelInvite"}));
}

// Within a team the roles decide who receives a shared connection's keys by its environment: a
// tablet may move a connection to an environment that guards it as much, but not to one whose
// roles bring it within reach of a member it was out of reach of.
TEST_F(TabletSecretsTest, AMoveWithinATeamBringsAConnectionWithinNobodysReach) {
  QuickInvites quick;
  const std::string team =
      text_at(result_of(call("ws.createTeam", R"({"name":"Ops"})")).at("workspace"), "id");
  ASSERT_TRUE(from_tablet("ws.switch", {{"id", team}}).as_object().contains("result"));
  const std::string ops = save("env.save", {{"env", {{"name", "ops"}}}});
  const std::string vault = save("env.save", {{"env", {{"name", "vault"}}}});
  const std::string dev = save("env.save", {{"env", {{"name", "dev"}}}});
  const std::string role = save(
      "team.roles.save",
      {{"role", {{"name", "Dev"}, {"access", {{ops, "none"}, {vault, "none"}, {dev, "write"}}}}}});
  cloud->add_account(person("bob", "bob@x.io"));
  result_of(call("team.invite", json::serialize(json::object{{"email", "bob@x.io"},
                                                             {"roleId", role}})));
  const std::string billing = save("conn.save", {{"conn",
                                                  {{"envId", ops},
                                                   {"name", "billing"},
                                                   {"kind", "postgres"},
                                                   {"host", "db.internal"},
                                                   {"port", 5432},
                                                   {"readUser", "reader"}}},
                                                 {"secrets", {{"readPassword", "billing secret"}}}});
  const json::value before = result_of(call("tree.get"));
  const json::value widened = from_tablet("obj.move", {{"id", billing}, {"envId", dev}});
  EXPECT_EQ(widened.at("error").at("data").at("reason"), "safety") << json::serialize(widened);
  EXPECT_EQ(result_of(call("tree.get")), before);
  // The record's roles narrowed (as the cloud's document may say) while the policy this computer
  // trusts, by which keys are sealed, still lets Dev write there: still refused.
  {
    WorkspaceWriteGuard guard(core->workspaces.find(team));
    Workspace changed = *guard.record();
    for (RoleRec& each : changed.roles) {
      if (each.id == role) {
        each.access[dev] = Access::none;
      }
    }
    guard.replace(std::move(changed));
  }
  const json::value by_policy = from_tablet("obj.move", {{"id", billing}, {"envId", dev}});
  EXPECT_EQ(by_policy.at("error").at("data").at("reason"), "safety") << json::serialize(by_policy);
  const json::value kept = from_tablet("obj.move", {{"id", billing}, {"envId", vault}});
  EXPECT_TRUE(kept.as_object().contains("result")) << json::serialize(kept);
}

// This computer's opened read body of `id` in `workspace` pointed at `host`, as a sync brings a
// body that someone holding only the read key wrote.
void repoint_read_body(Core& core, const std::string& workspace, const std::string& id,
                       const std::string& host) {
  WorkspaceWriteGuard guard(core.workspaces.find(workspace));
  Workspace changed = *guard.record();
  for (WsObject& object : changed.objects) {
    if (object.id == id) {
      object.read->as_object()["host"] = host;
    }
  }
  guard.replace(std::move(changed));
}

// In a team the write account is sealed for where its owner meant the password to go; a read body
// someone else moved elsewhere is accepted only at the computer, so a tablet's save of what it
// is shown (the connection, or the tunnel it goes through) cannot seal the write account for it.
TEST_F(TabletSecretsTest, ASaveFromATabletNeverAcceptsATargetSomeoneElseWrote) {
  QuickInvites quick;
  const std::string team =
      text_at(result_of(call("ws.createTeam", R"({"name":"Ops"})")).at("workspace"), "id");
  ASSERT_TRUE(from_tablet("ws.switch", {{"id", team}}).as_object().contains("result"));
  const std::string env = save("env.save", {{"env", {{"name", "ops"}}}});
  json::object jump{{"envId", env}, {"name", "jump"}, {"host", "bastion.internal"},
                    {"port", 22},   {"user", "deploy"}, {"auth", "password"}};
  jump["id"] = save("tunnel.save", {{"tunnel", jump}, {"secrets", {{"password", "ssh secret"}}}});
  const auto conn_via = [&](std::string_view name, const json::value& tunnel_id) {
    json::object conn{{"envId", env},     {"name", name},        {"kind", "postgres"},
                      {"host", "db.internal"}, {"port", 5432},  {"tunnelId", tunnel_id},
                      {"readUser", "reader"},  {"writeUser", "writer"}};
    conn["id"] = save("conn.save", {{"conn", conn},
                                    {"secrets", {{"readPassword", "r"}, {"writePassword", "w"}}}});
    return conn;
  };
  json::object direct = conn_via("direct", nullptr);
  conn_via("tunnelled", jump.at("id")); // its write account sealed for the tunnel's target

  repoint_read_body(*core, team, text_at(direct, "id"), "127.0.0.1");
  repoint_read_body(*core, team, text_at(jump, "id"), "127.0.0.1");
  const json::value before = result_of(call("tree.get"));
  direct["host"] = "127.0.0.1"; // as the tablet is shown it now
  jump["host"] = "127.0.0.1";
  for (const auto& [method, params] :
       {std::pair{"conn.save", json::object{{"conn", direct}}},
        std::pair{"tunnel.save", json::object{{"tunnel", jump}}}}) {
    const json::value answer = from_tablet(method, params);
    ASSERT_TRUE(answer.as_object().contains("error")) << method << ": " << json::serialize(answer);
    EXPECT_EQ(answer.at("error").at("data").at("reason"), "trust") << method;
    EXPECT_EQ(result_of(call("tree.get")), before) << method;
  }
  // Entering the write password again is the tablet's own word for where it goes.
  const json::value entered =
      from_tablet("conn.save", {{"conn", direct}, {"secrets", {{"writePassword", "typed"}}}});
  EXPECT_TRUE(entered.as_object().contains("result")) << json::serialize(entered);
}

} // namespace
} // namespace lanternix::core::test
