// Tunnel tests and host-key trust through the dispatcher, against a real sshd: the first contact
// is an answer carrying the fingerprint to trust, the trusted key connects, another key is
// refused as changed, and an edit that points somewhere else never gets the saved password.
#include "core/connections/tests/tunnel_fixture.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "testing/harness/required.hpp"

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

using TunnelTest = test::TunnelFixture;

std::string test_params(const std::string& tunnel, const std::string& secrets = "{}") {
  return R"({"tunnel":)" + tunnel + R"(,"secrets":)" + secrets + "}";
}

// The editor sends the record's visible fields; the secrets stay with the saved tunnel.
std::string edited_tunnel(const std::string& id, const lanternix::testing::SshServer& server,
                          const std::string& host, const std::string& auth) {
  return R"({"id":")" + id + R"(","name":"jump","host":")" + host + R"(","port":)" +
         std::to_string(server.port()) + R"(,"user":)" + to_json_text(json::value(server.user())) +
         R"(,"auth":")" + auth + R"("})";
}

std::string saved_auth(const lanternix::testing::SshServer& server) {
  return server.password().empty() ? "key" : "password";
}

// A well-formed fingerprint of no key the server has.
const std::string other_key = "SHA256:" + std::string(43, 'Q');

TEST_F(TunnelTest, HostKeyIsTrustedOnlyOnTheUsersWord) {
  auto* server = test::ssh_server();
  SSH_SERVER_OR_SKIP(server);
  std::string id = save_tunnel(*server);
  const std::string fingerprint = server->host_key_fingerprint();
  const std::string saved =
      test_params(edited_tunnel(id, *server, "127.0.0.1", saved_auth(*server)));

  json::value unknown = ok("tunnel.test", saved);
  EXPECT_EQ(unknown.at("ok"), false);
  EXPECT_EQ(to_json_text(unknown.at("error")),
            R"({"code":"hostkey_unknown","message":"First connection to this SSH server: check )"
            R"(the host key fingerprint and trust it","data":{"fingerprint":")" +
                fingerprint + R"(","tunnelId":")" + id + R"("}})");

  trust(id, fingerprint);
  auto pins = core->store.query(
      "SELECT kind || ' ' || target || ' ' || fp FROM pins",
      [](const lanternix::core::sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_EQ(pins.value(), std::vector<std::string>{"ssh " + id + " " + fingerprint});
  // The owner's saved record carries the key too.
  EXPECT_EQ(lookup_tunnel(*core, RequestScope{}, id).value().host_key, fingerprint);

  json::value trusted = ok("tunnel.test", saved);
  ASSERT_EQ(trusted.at("ok"), true) << to_json_text(trusted);
  EXPECT_EQ(trusted.at("hostKey"), fingerprint.c_str());
  EXPECT_TRUE(trusted.at("latencyMs").is_number());

  // The server now presents another key than the trusted one.
  trust(id, other_key);
  json::value changed = ok("tunnel.test", saved);
  EXPECT_EQ(changed.at("ok"), false);
  EXPECT_EQ(changed.at("error").at("code"), "hostkey_changed");
  EXPECT_EQ(to_json_text(changed.at("error").at("data")), R"({"expected":")" + other_key +
                                                              R"(","got":")" + fingerprint +
                                                              R"(","tunnelId":")" + id + R"("})");

  // A test opens no pooled tunnel and reports no live state.
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")), R"({"conns":{},"tunnels":{}})");
  EXPECT_TRUE(tunnel_events().empty());
}

TEST_F(TunnelTest, AnEditSigningInElsewhereGetsNoSavedPassword) {
  auto* server = test::ssh_server();
  SSH_SERVER_OR_SKIP(server);
  LANTERNIX_REQUIRE_PROGRAM(!server->password().empty(), "password sign-in needs root");
  std::string id = save_tunnel(*server);
  trust(id, server->host_key_fingerprint());
  const std::string password = to_json_text(json::value(server->password()));

  struct Case {
    std::string what;
    std::string host;
    std::string secrets;
    std::string code; // "" for a successful sign-in
  };
  const std::vector<Case> cases = {
      {"the saved host with the saved password", "127.0.0.1", "{}", ""},
      {"another host name without a password", "localhost", "{}", "auth"},
      {"another host name with its own password", "localhost", R"({"password":)" + password + "}",
       ""},
  };
  for (const Case& c : cases) {
    json::value answer =
        ok("tunnel.test", test_params(edited_tunnel(id, *server, c.host, "password"), c.secrets));
    EXPECT_EQ(answer.at("ok"), c.code.empty()) << c.what << ": " << to_json_text(answer);
    if (answer.at("ok") == false) {
      EXPECT_EQ(answer.at("error").at("code"), c.code.c_str()) << c.what;
    }
  }
  // The saved record is untouched by the tests.
  EXPECT_EQ(lookup_tunnel(*core, RequestScope{}, id).value().password, server->password());
}

TEST_F(TunnelTest, RefusalsBeforeAnyContact) {
  EXPECT_EQ(failure("tunnel.test", test_params(R"({"host":"h","user":"u","auth":"key"})")).message,
            "No private key is saved for this tunnel");
  EXPECT_EQ(failure("tunnel.test", test_params(R"({"user":"u"})")).message, "Host is required");
  EXPECT_EQ(failure("tunnel.trustHostKey", R"({"fingerprint":"x"})").message, "missing tunnelId");
  EXPECT_EQ(failure("tunnel.trustHostKey", R"({"tunnelId":"t"})").message, "missing fingerprint");
  // An unreachable host is an answer, not a failure.
  json::value unreachable =
      ok("tunnel.test", test_params(R"({"host":"127.0.0.1","port":1,"user":"u"})"));
  EXPECT_EQ(unreachable.at("ok"), false);
  EXPECT_EQ(unreachable.at("error").at("code"), "connect");
}

} // namespace
