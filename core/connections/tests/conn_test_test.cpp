// Connection tests, certificate trust and browsing through the dispatcher, against real servers:
// failures that are answers, a self-signed certificate trusted on first use, the saved
// passwords that an edited endpoint never gets, and the listings of PostgreSQL and MariaDB.
#include "core/tests/conn_servers.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "engines/tls.hpp"
#include "testing/harness/test_ca.hpp"

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

using ConnTest = test::ConnFixture;

// The fingerprint is taken over the binary DER form, so the PEM text is decoded first; value()
// throws if that fails. The span only views the bytes in `der`, which lives until the result has
// been computed.
std::string fingerprint_of(const std::string& cert_pem) {
  auto der = lanternix::testing::certificate_der(cert_pem).value();
  return lanternix::engines::cert_fingerprint(
      std::span(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
}

// The trailing comma lets this stand in front of other members, so it cannot come last in an
// object.
std::string id_member(const std::string& id) {
  return R"("id":")" + id + R"(",)";
}

// A server that does not respond gives a successful request whose answer has "ok" false and the
// error inside. The helper ok() therefore fits here, while failure() is for records that are
// rejected before a connect is tried.
TEST_F(ConnTest, AnUnreachableServerIsAnAnswer) {
  json::value answer =
      ok("conn.test", R"({"conn":{"kind":"postgres","host":"127.0.0.1","port":1}})");
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(answer.at("error").at("code"), "connect");
  // Only an invalid record fails the request itself.
  EXPECT_EQ(failure("conn.test", R"({"conn":{"kind":"oracle","host":"h","port":1}})").message,
            "Unknown database type");
  // An empty request is treated like a record without a host, not reported as a missing "conn".
  EXPECT_EQ(failure("conn.test", "{}").message, "Host is required");
}

// Walks through trust on first use: the test fails with the fingerprint, the user confirms it, and
// the same test then succeeds against the stored pin. The steps build on each other, since the
// later ones need the pin that conn.trustCert wrote.
TEST_F(ConnTest, SelfSignedCertificateIsTrustedOnTheUsersWord) {
  auto* server = test::self_signed_postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  // Computed from the server's own certificate, so the fingerprint in the answer is checked
  // against an independent value.
  const std::string fingerprint = fingerprint_of(server->tls().cert_pem);
  // The editor sends the record without its passwords: the saved ones are used.
  const std::string edited =
      R"({"conn":{)" + id_member(id) + R"("kind":"postgres","host":"127.0.0.1","port":)" +
      std::to_string(server->port()) + R"(,"readUser":")" + server->user() + R"("}})";

  json::value unknown = ok("conn.test", edited);
  EXPECT_EQ(unknown.at("ok"), false);
  const json::value& error = unknown.at("error");
  EXPECT_EQ(error.at("code"), "cert_unknown");
  EXPECT_EQ(error.at("data").at("fingerprint"), fingerprint.c_str());
  EXPECT_NE(std::string(error.at("data").at("subject").as_string()).find("CN=localhost"),
            std::string::npos);
  EXPECT_EQ(error.at("data").at("selfSigned"), true);
  // Testing a connection is not opening it, so no live state may be announced.
  EXPECT_TRUE(conn_events().empty());

  EXPECT_EQ(to_json_text(ok("conn.trustCert", R"({"connId":")" + id + R"(","fingerprint":")" +
                                                  fingerprint + R"("})")),
            "{}");
  // Reads the table directly to see what was stored. Each row becomes "kind target fp", and the
  // comparison with a one-element list also rules out a second pin.
  auto pins = core->store.query(
      "SELECT kind || ' ' || target || ' ' || fp FROM pins",
      [](const lanternix::core::sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_EQ(pins.value(), std::vector<std::string>{"cert " + id + " " + fingerprint});
  // The owner's saved record carries the pin too.
  EXPECT_EQ(open_connection(*core, RequestScope{}, id).value().body.pinned_cert, fingerprint);

  // The request text is the same as before; what changed is the stored pin, which is used because
  // the record does not mention one.
  json::value pinned = ok("conn.test", edited);
  ASSERT_EQ(pinned.at("ok"), true) << to_json_text(pinned);
  EXPECT_EQ(to_json_text(pinned.at("info").at("tls")),
            R"({"encrypted":true,"fingerprint":")" + fingerprint + R"(","verified":"pinned"})");
  EXPECT_TRUE(pinned.at("latencyMs").is_number());
  // The pooled open must honour the pin as well, not just the test.
  json::value opened = ok("conn.open", R"({"connId":")" + id + R"("})");
  EXPECT_EQ(opened.at("info").at("tls").at("verified"), "pinned");

  // An explicit "no pin" tests without the stored one.
  json::value unpinned =
      ok("conn.test", R"({"conn":{)" + id_member(id) +
                          R"("kind":"postgres","host":"127.0.0.1","port":)" +
                          std::to_string(server->port()) + R"(,"pinnedCert":null}})");
  // A null "pinnedCert" differs from a missing one: missing falls back to the stored pin, null
  // means none, so the certificate is unknown again.
  EXPECT_EQ(unpinned.at("error").at("code"), "cert_unknown");
  EXPECT_EQ(failure("conn.trustCert", R"({"connId":")" + id + R"("})").message,
            "missing fingerprint");
}

// The saved password belongs to the saved endpoint. If it followed an edited host, a changed
// record could send it to a different server. Both names here reach the same machine, so the
// failure in the second case comes from the withheld password and not from the network.
TEST_F(ConnTest, AnEditedEndpointNeverGetsTheSavedPassword) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server);
  const std::string port = std::to_string(server->port());
  const std::string password = R"("readPassword":")" + server->password() + R"(")";
  struct Case {
    const char* name;
    std::string host;
    std::string secrets;
    std::string expected; // "ok" or the error code
  };
  const Case cases[] = {
      {"the saved endpoint uses the saved password", "127.0.0.1", "", "ok"},
      {"another host name does not", "localhost", "", "auth"},
      {"another host name with its own password", "localhost", password, "ok"},
  };
  for (const Case& c : cases) {
    // The record always carries the id, which is what makes the saved password a candidate. With
    // empty `secrets` the request contains no password, and the host alone decides whether the
    // saved one is used.
    json::value answer =
        ok("conn.test", R"({"conn":{)" + id_member(id) + R"("kind":"postgres","host":")" + c.host +
                            R"(","port":)" + port + R"(,"readUser":")" + server->user() +
                            R"("},"secrets":{)" + c.secrets + "}}");
    // Reduces the answer to one word, so a failing case shows the code it got: "auth" for the
    // changed host without a password.
    std::string got =
        answer.at("ok") == true ? "ok" : std::string(answer.at("error").at("code").as_string());
    EXPECT_EQ(got, c.expected) << c.name << ": " << to_json_text(answer);
  }
  // A test never leaves a handle in the pool.
  EXPECT_FALSE(core->pool.any_with_prefix(id + "|"));
}

// The record names no users, so the account for the "write" slot has to come from the saved
// connection with that id. The answer reports which account was used.
TEST_F(ConnTest, TheWriteSlotTestsTheWriteAccount) {
  auto* server = test::mariadb();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_mariadb(*server);
  json::value answer = ok("conn.test", R"({"conn":{)" + id_member(id) +
                                           R"("kind":"mysql","host":"127.0.0.1","port":)" +
                                           std::to_string(server->port()) + R"(},"slot":"write"})");
  ASSERT_EQ(answer.at("ok"), true) << to_json_text(answer);
  EXPECT_EQ(answer.at("info").at("kind"), "mysql");
  EXPECT_EQ(answer.at("info").at("account"), "write");
  const json::object& caps = answer.at("info").at("caps").as_object();
  // A JSON object here iterates in insertion order, so this checks the order in which the
  // capabilities are sent.
  EXPECT_TRUE(std::is_sorted(caps.begin(), caps.end(),
                             [](const auto& a, const auto& b) { return a.key() < b.key(); }));
}

// Creates a table of the same name in two schemas and checks that the listings keep them apart:
// names in "public" stay bare, others get their schema in front.
TEST_F(ConnTest, BrowsingPostgres) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_postgres(*server, true);
  // IF NOT EXISTS lets the statements run again on a server that already has these objects.
  run_sql(id, "",
          "CREATE SCHEMA IF NOT EXISTS sales; "
          "CREATE TABLE IF NOT EXISTS public.orders (id int PRIMARY KEY, total numeric); "
          "CREATE TABLE IF NOT EXISTS sales.orders (id int, region text)");
  // The object is left open on purpose: each request below appends its own members and the closing
  // brace.
  const std::string conn = R"({"connId":")" + id + R"(")";

  json::value objects = ok("conn.objects", conn + R"(,"db":""})");
  std::vector<std::string> names;
  for (const json::value& object : objects.as_array()) {
    names.emplace_back(object.at("name").as_string());
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "orders"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "sales.orders"), names.end());

  EXPECT_TRUE(ok("conn.structure", conn + R"(,"object":"orders"})").is_object());
  EXPECT_EQ(failure("conn.structure", conn + "}").message, "missing object");

  json::value tables = ok("conn.completions", conn + "}").at("tables");
  // The columns are compared in full, so mixing up the two tables called orders would show at
  // once.
  EXPECT_EQ(to_json_text(tables.at("orders")), R"(["id","total"])");
  EXPECT_EQ(to_json_text(tables.at("sales.orders")), R"(["id","region"])");
}

// Here the database takes the place of the schema: requests name "shop", and its tables are listed
// without a prefix.
TEST_F(ConnTest, BrowsingMariaDb) {
  auto* server = test::mariadb();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_mariadb(*server);
  // Two calls, because the second one runs inside the database that the first creates.
  run_sql(id, "", "CREATE DATABASE IF NOT EXISTS shop");
  run_sql(id, "shop", "CREATE TABLE IF NOT EXISTS items (id INT PRIMARY KEY, name TEXT)");
  const std::string conn = R"({"connId":")" + id + R"(")";

  json::value opened = ok("conn.open", conn + "}");
  EXPECT_EQ(opened.at("info").at("kind"), "mysql");
  const json::array& databases = opened.at("databases").as_array();
  EXPECT_NE(std::find(databases.begin(), databases.end(), json::value("shop")), databases.end());

  // Compares the whole answer, so further tables in "shop" would break this test.
  EXPECT_EQ(to_json_text(ok("conn.completions", conn + R"(,"db":"shop"})")),
            R"({"tables":{"items":["id","name"]}})");
  EXPECT_EQ(ok("conn.objects", conn + R"(,"db":"shop"})").at(0).at("name"), "items");
}

} // namespace
