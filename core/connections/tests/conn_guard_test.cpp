// What the connection and tunnel requests refuse before they touch a server or the store: a
// member out of reach of the object, a fingerprint that is not the exact form a probe reports,
// a TLS word other than the saved ones, and plain text from a server that once offered TLS.
#include "core/connections/pool.hpp"
#include "core/connections/read_access.hpp"
#include "core/connections/tls_memory.hpp"
#include "core/tests/gate_fixture.hpp"
#include "engines/engine.hpp"

#include <boost/asio/this_coro.hpp>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

using GuardTest = test::GateFixture;

// The message of a refused request, whether it fails or answers {ok: false, error}.
std::string refusal(GuardTest& fixture, const std::string& method, const std::string& params) {
  auto answer = fixture.call_raw(method, params);
  if (!answer) {
    return answer.error().message;
  }
  const json::object& object = answer->as_object();
  if (object.contains("ok") && object.at("ok") == false) {
    return std::string(object.at("error").at("message").as_string());
  }
  return "answered " + to_json_text(*answer);
}

TEST_F(GuardTest, AMemberOutOfReachCanNeitherTrustNorOpenNorClose) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  add_team();
  const std::string conn = team_postgres_conn(*server, "none");
  const std::string tunnel = team_tunnel("none");
  const std::string cert = std::string(64, 'a');
  const std::string host_key = "SHA256:" + std::string(43, 'A');
  const std::string no_conn = "You have no access to this connection";
  const std::string no_tunnel = "You have no access to this tunnel";
  struct Case {
    std::string method;
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"conn.trustCert", R"({"connId":")" + conn + R"(","fingerprint":")" + cert + R"("})",
       no_conn},
      {"conn.close", R"({"connId":")" + conn + R"("})", no_conn},
      {"conn.test",
       R"({"conn":{"id":")" + conn + R"(","kind":"postgres","host":"127.0.0.1",)" + R"("port":)" +
           std::to_string(server->port()) + "}}",
       no_conn},
      {"tunnel.trustHostKey",
       R"({"tunnelId":")" + tunnel + R"(","fingerprint":")" + host_key + R"("})", no_tunnel},
      {"tunnel.connect", R"({"tunnelId":")" + tunnel + R"("})", no_tunnel},
      {"tunnel.close", R"({"tunnelId":")" + tunnel + R"("})", no_tunnel},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(*this, c.method, c.params), c.message) << c.method;
  }
  auto pins = core->store.query("SELECT kind FROM pins",
                                [](const sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_TRUE(pins.value().empty());
}

TEST(FingerprintForms, OnlyTheProbesOwnFormsPass) {
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    bool cert;
    bool host_key;
  };
  const std::vector<Case> cases = {
      {hex, true, false},
      {std::string(64, 'A'), false, false},             // the probe writes lower case
      {std::string(63, 'a'), false, false},             // one digit short
      {hex + "0", false, false},                        // one too many
      {"sha256:" + std::string(57, 'a'), false, false}, // a prefix is not part of the form
      {std::string(62, 'a') + "g0", false, false},      // not hexadecimal
      {"SHA256:" + std::string(43, 'A'), false, true},
      {"SHA256:+/" + std::string(41, 'z'), false, true},
      {"SHA256:" + std::string(42, 'A') + "=", false, false}, // padded
      {"sha256:" + std::string(43, 'A'), false, false},
      {"SHA256:" + std::string(44, 'A'), false, false},
      {"SHA256:" + std::string(42, 'A') + "-", false, false}, // the URL-safe alphabet
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cert_fingerprint_form(c.text), c.cert) << c.text;
    EXPECT_EQ(host_key_fingerprint_form(c.text), c.host_key) << c.text;
  }
}

TEST_F(GuardTest, OnlyTheSavedTlsWordsAreTaken) {
  const std::string endpoint = R"("name":"pg","kind":"postgres","host":"127.0.0.1","port":5432)";
  env_id = std::string(ok("env.save", R"({"env":{"name":"dev"}})").at("id").as_string());
  struct Case {
    std::string word;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"prefer", true},    {"require", true},  {"disable", true},
      {"Require", false},  {"REQUIRE", false}, {" require", false},
      {"require ", false}, {"", false},        {"verify-full", false},
  };
  for (const Case& c : cases) {
    const std::string fields = endpoint + R"(,"tls":")" + c.word + R"(")";
    const std::string save = R"({"conn":{"envId":")" + env_id + R"(",)" + fields + "}}";
    if (c.taken) {
      EXPECT_TRUE(call_raw("conn.save", save).has_value()) << c.word;
    } else {
      EXPECT_EQ(failure("conn.save", save).message, "Unknown TLS mode") << c.word;
      EXPECT_EQ(failure("conn.test", R"({"conn":{)" + fields + "}}").message, "Unknown TLS mode")
          << c.word;
    }
  }
}

// The first open meets TLS (its report stands for a server that offered it); after that, someone
// on the way answers in plain text: the open, and a test even with the stored pin set aside, is
// refused before any password leaves, until the saved TLS mode is "disable" or the connection
// moves to another server.
TEST_F(GuardTest, AServerSeenWithTlsIsNeverReachedInPlainTextAgain) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  const std::string id = save_postgres(*server);
  std::vector<lanternix::engines::TlsMode> modes;
  bool first = true;
  core->pool.open_engine = [&](const lanternix::engines::ConnParams& params)
      -> boost::asio::awaitable<lanternix::engines::EngineResult<EngineHandle>> {
    modes.push_back(params.tls_mode);
    auto opened = co_await lanternix::engines::connect(params);
    if (!opened || !std::exchange(first, false)) {
      co_return opened;
    }
    auto seen = std::make_shared<lanternix::engines::Engine>(**opened);
    seen->tls = {true, std::string(64, 'b'), "ca"};
    co_return seen;
  };
  ASSERT_TRUE(pooled(id, std::nullopt, false).has_value());
  close_conn(core->pool, id);

  RpcError refused = failure("conn.open", R"({"connId":")" + id + R"("})");
  EXPECT_EQ(refused.code, "tls_required");
  EXPECT_EQ(refused.message, tls_downgrade_error().message);
  EXPECT_EQ(refusal(*this, "conn.test",
                    R"({"conn":{"id":")" + id +
                        R"(","kind":"postgres","host":"127.0.0.1","port":)" +
                        std::to_string(server->port()) + "}}"),
            tls_downgrade_error().message);
  // A test that sets the stored pin aside still keeps what the computer remembers of the TLS.
  EXPECT_EQ(refusal(*this, "conn.test",
                    R"({"conn":{"id":")" + id +
                        R"(","kind":"postgres","host":"127.0.0.1","pinnedCert":null,"port":)" +
                        std::to_string(server->port()) + "}}"),
            tls_downgrade_error().message);
  using lanternix::engines::TlsMode;
  EXPECT_EQ(modes, (std::vector<TlsMode>{TlsMode::Prefer, TlsMode::Require, TlsMode::Require,
                                         TlsMode::Require}));

  // Choosing plain text on purpose reaches the server again.
  ok("conn.save", R"({"conn":{"envId":")" + env_id + R"(","id":")" + id +
                      R"(","name":"pg","kind":"postgres","host":"127.0.0.1","tls":"disable",)" +
                      R"("port":)" + std::to_string(server->port()) + "}}");
  EXPECT_TRUE(call_raw("conn.open", R"({"connId":")" + id + R"("})").has_value());
  EXPECT_EQ(modes.back(), TlsMode::Disable);
}

} // namespace
