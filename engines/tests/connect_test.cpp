// Connect against real PostgreSQL and MariaDB servers on loopback: the default user, the TLS
// report for a CA-signed, a self-signed and a pinned certificate, statements that really run
// over TLS, refused sign-ins and ports, and servers that never answer; a MongoDB stand-in behind
// a TLS front through a local forward.
#include "engines/engine.hpp"
#include "engines/mongo/connect.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/mongo/tests/mongo_test_util.hpp"
#include "engines/run.hpp"
#include "engines/tests/engine_runtime.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/test_ca.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"
#include "testing/peers/tls_front.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace lanternix::engines {
namespace {

namespace harness = lanternix::testing;

using test::run;

// Blocks the test thread until the connect coroutine has finished on the shared runtime, so the
// returned handle can go straight into another run call.
EngineResult<std::shared_ptr<const Engine>> connect_now(const ConnParams& params) {
  return run(connect(params));
}

// The test CAs become part of the operating system's trust store as OpenSSL locates it; the
// store is read once per process, so the CA-signed servers start before any test looks at it.
class TrustedServers : public ::testing::Environment {
public:
  // Static because the fixtures reach the servers through the class name, not through the
  // environment object.
  static inline std::unique_ptr<harness::PostgresServer> postgres;
  static inline std::unique_ptr<harness::MariaDbServer> mariadb;
  // Holds a value only after a start was tried and failed. It stays empty when the suite is
  // filtered out, so empty does not mean that a server is running.
  static inline std::optional<harness::ServerError> postgres_error;
  static inline std::optional<harness::ServerError> mariadb_error;
  static inline std::optional<harness::TestCa> mongo_ca; // signs the MongoDB front's certificates

  // Starts just the servers whose suites will run, and collects their CAs in one PEM bundle.
  // SSL_CERT_FILE is set at the end, before the first test, because a store that has already been
  // read would not pick up the new roots.
  void SetUp() override {
    const bool want_postgres = suite_will_run("PostgresConnect");
    const bool want_mariadb = suite_will_run("MysqlConnect");
    const bool want_mongo = suite_will_run("MongoTlsConnect");
    if (!want_postgres && !want_mariadb && !want_mongo) {
      return;
    }
    // The process id in the name keeps two test processes running at once from sharing a bundle.
    bundle_dir_ =
        std::filesystem::temp_directory_path() / ("lanternix-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(bundle_dir_);
    // The stream closes when SetUp returns, which flushes the last certificates to the file before
    // a test can connect.
    std::ofstream bundle(bundle_dir_ / "roots.pem");
    if (want_postgres) {
      // log_connections makes the server write the "connection authorized" lines that
      // DriverRefusesAnotherCertificateBeforeSigningIn counts.
      postgres = std::make_unique<harness::PostgresServer>(harness::PostgresOptions{
          .tls = harness::TlsMode::test_ca, .settings = {"log_connections=on"}});
      // A failed start leaves the pointer set, so the fixtures look at the stored error rather
      // than at the pointer.
      if (auto started = postgres->start(); !started) {
        postgres_error = started.error();
      } else {
        bundle << postgres->tls().ca_pem;
      }
    }
    if (want_mariadb) {
      mariadb = std::make_unique<harness::MariaDbServer>(
          harness::MariaDbOptions{.tls = harness::TlsMode::test_ca});
      if (auto started = mariadb->start(); !started) {
        mariadb_error = started.error();
      } else {
        bundle << mariadb->tls().ca_pem;
      }
    }
    if (want_mongo) {
      // If the CA can't be made, mongo_ca stays empty and the first assertion of the MongoDB test
      // reports it.
      if (auto ca = harness::TestCa::create("Lanternix Mongo Test CA")) {
        mongo_ca = std::move(*ca);
        bundle << mongo_ca->cert_pem();
      }
    }
    ::setenv("SSL_CERT_FILE", (bundle_dir_ / "roots.pem").c_str(), 1);
  }

  // Releases the servers here instead of leaving them to static destruction. The directory path is
  // empty when SetUp returned early, and then there is nothing to remove.
  void TearDown() override {
    postgres.reset();
    mariadb.reset();
    mongo_ca.reset();
    if (!bundle_dir_.empty()) {
      std::filesystem::remove_all(bundle_dir_);
    }
  }

private:
  // GoogleTest applies its filter before it sets up environments, so test_to_run_count is already
  // final here: a suite with its tests filtered out counts 0 and its server is not started.
  static bool suite_will_run(std::string_view name) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      if (suite->name() == name && suite->test_to_run_count() > 0) {
        return true;
      }
    }
    return false;
  }

  std::filesystem::path bundle_dir_;
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it.
const auto* const trusted_servers = ::testing::AddGlobalTestEnvironment(new TrustedServers);

// Polls `done` for up to three seconds (server logs are written a moment later).
template <typename Check> bool eventually(Check done) {
  // 60 rounds of 50 ms make the three seconds; a check that succeeds ends the loop at once.
  for (int i = 0; i < 60 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Checks once more, so that a change during the last sleep still counts.
  return done();
}

// Decodes the PEM to DER first, because the fingerprint is taken over the certificate's bytes and
// not over its text form.
std::string fingerprint_of(const std::string& cert_pem) {
  auto der = harness::certificate_der(cert_pem);
  EXPECT_TRUE(der.has_value());
  return cert_fingerprint(
      std::span(reinterpret_cast<const unsigned char*>(der->data()), der->size()));
}

// Leaves user, database, TLS mode and pin at their defaults; each test then changes just the
// fields it is about.
ConnParams params_for(EngineKind kind, std::uint16_t port, const std::string& password) {
  ConnParams params;
  params.kind = kind;
  params.host = "127.0.0.1";
  params.port = port;
  params.password = password;
  params.timeout_ms = 5000;
  return params;
}

// The same cases for both engines: each server kind gives its port, password and certificate.
struct ServerCase {
  EngineKind kind;
  std::string default_user;
  std::uint16_t port;
  std::string password;
  // Source of the fingerprint the tests expect connect to report.
  std::string cert_pem;
};

// 1 when the session that runs it is encrypted.
std::string session_tls_query(EngineKind kind) {
  // Both queries give one row with one column holding 1 or 0. PostgreSQL needs the cast from
  // boolean and the filter on its own backend; on MariaDB the comparison is already a number, and
  // the cipher is empty without TLS.
  return kind == EngineKind::Postgres
             ? "SELECT ssl::int FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
             : "SELECT VARIABLE_VALUE <> '' FROM information_schema.SESSION_STATUS WHERE "
               "VARIABLE_NAME = 'SSL_CIPHER'";
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure
// therefore ends this helper, but not the test that called it.
void expect_ca_with_default_user(const ServerCase& server) {
  ConnParams params = params_for(server.kind, server.port, server.password);
  params.user = ""; // the engine's default user
  auto engine = connect_now(params);
  ASSERT_TRUE(engine.has_value()) << engine_error_text(engine.error());
  // The last word tells how the certificate was accepted: "ca" here through the trust store,
  // "pinned" in the self-signed case.
  EXPECT_EQ((*engine)->tls, (TlsInfo{true, fingerprint_of(server.cert_pem), "ca"}));
  EXPECT_EQ((*engine)->kind, server.kind);
  EXPECT_FALSE((*engine)->version.empty());
  EXPECT_GE((*engine)->major, 10u);
  EXPECT_TRUE((*engine)->caps.at("structure"));

  // The statements themselves travel over TLS.
  auto results = run(run_statements(*engine, "", session_tls_query(server.kind), {}, {}));
  ASSERT_TRUE(results.has_value()) << engine_error_text(results.error());
  ASSERT_EQ(results->front().rows.size(), 1u);
  // Compares with a JSON number, so a server value that arrived as the text "1" would fail.
  EXPECT_EQ(results->front().rows.front().front(), boost::json::value(1));
}

// Connects three times with the same parameters, changing the pin in between: without a pin the
// certificate is unknown, with its own fingerprint it is accepted, and with another fingerprint it
// counts as changed.
void expect_self_signed_then_pinned(const ServerCase& server) {
  ConnParams params = params_for(server.kind, server.port, server.password);
  const std::string fingerprint = fingerprint_of(server.cert_pem);

  auto unknown = connect_now(params);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(engine_error_code(unknown.error().kind), "cert_unknown");
  // The error carries the fingerprint, which is what a user needs in order to check and pin the
  // certificate.
  EXPECT_EQ(unknown.error().fingerprint, fingerprint);
  EXPECT_NE(unknown.error().subject.find("CN=localhost"), std::string::npos)
      << unknown.error().subject;
  EXPECT_TRUE(unknown.error().self_signed);

  // The pin is given with a SHA256: prefix, while the fingerprint reported back has none.
  params.pinned_cert = "SHA256:" + fingerprint;
  params.tls_mode = TlsMode::Require;
  auto pinned = connect_now(params);
  ASSERT_TRUE(pinned.has_value()) << engine_error_text(pinned.error());
  EXPECT_EQ((*pinned)->tls, (TlsInfo{true, fingerprint, "pinned"}));

  // A SHA-256 digest is 32 bytes, or 64 hex digits, so this pin has the right length and differs
  // just in value.
  params.pinned_cert = std::string(64, 'a');
  auto changed = connect_now(params);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(engine_error_code(changed.error().kind), "cert_changed");
  EXPECT_EQ(changed.error().expected, std::string(64, 'a'));
  EXPECT_EQ(changed.error().got, fingerprint);
}

void expect_refusals(const ServerCase& server) {
  // The wrong password contains the right one, so the search below finds a leak of either in the
  // error text.
  ConnParams wrong = params_for(server.kind, server.port, server.password + "x");
  auto refused = connect_now(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(engine_error_code(refused.error().kind), "auth") << engine_error_text(refused.error());
  EXPECT_EQ(refused.error().text.find(server.password), std::string::npos);

  auto refusing = harness::RefusingPort::open();
  ASSERT_TRUE(refusing) << refusing.error();
  ConnParams nobody = params_for(server.kind, refusing->port(), server.password);
  auto closed = connect_now(nobody);
  ASSERT_FALSE(closed.has_value());
  // Compares the whole text, so added details such as the address or port would fail the test.
  EXPECT_EQ(engine_error_text(closed.error()), "connect failed: Connection refused");
}

// A port that completes the TCP handshake (the kernel does it) and then never says a word.
class SilentServer {
public:
  // Port 0 lets the kernel pick a free port. The constructor also binds and listens, which is
  // enough for the kernel to complete handshakes without an accept call.
  SilentServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_;
};

// A server that takes the connection and never answers the driver: Timeout once the connect
// time-out has passed.
TEST(ConnectTimeout, SilentServerTimesOut) {
  for (const EngineKind kind : {EngineKind::Postgres, EngineKind::Mysql}) {
    SilentServer silent;
    ConnParams params = params_for(kind, silent.port(), "secret");
    params.tls_mode = TlsMode::Disable;
    // Well below the 5000 ms params_for sets. The three-second limit leaves room for a slow
    // machine, yet would still catch a connect that ignored this value and waited the full five
    // seconds.
    params.timeout_ms = 400;
    const auto started = std::chrono::steady_clock::now();
    auto engine = connect_now(params);
    ASSERT_FALSE(engine.has_value()) << engine_kind_text(kind);
    EXPECT_EQ(engine.error().kind, EngineErrorKind::Timeout) << engine_error_text(engine.error());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

class PostgresConnect : public ::testing::Test {
protected:
  void SetUp() override {
    // Ends the test before its body can use a server that did not start.
    if (TrustedServers::postgres_error) {
      LANTERNIX_SKIP_OR_FAIL(*TrustedServers::postgres_error);
    }
  }
  // Relies on SetUp having passed: the environment creates the server whenever this suite has
  // tests to run.
  ServerCase trusted() const {
    const auto& server = *TrustedServers::postgres;
    return {EngineKind::Postgres, "postgres", server.port(), server.password(),
            server.tls().cert_pem};
  }
};

TEST_F(PostgresConnect, DefaultUserOverTlsFromTrustedCa) {
  expect_ca_with_default_user(trusted());
}

TEST_F(PostgresConnect, RefusedPasswordAndClosedPort) {
  expect_refusals(trusted());
}

TEST_F(PostgresConnect, SelfSignedIsUnknownUntilPinned) {
  // Needs a server of its own, since the shared one is CA-signed. This certificate is not added to
  // the trust bundle, so connect has to report it as unknown.
  harness::PostgresServer server({.tls = harness::TlsMode::self_signed});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  expect_self_signed_then_pinned(
      {EngineKind::Postgres, "postgres", server.port(), server.password(), server.tls().cert_pem});
}

// The driver's own connection must present a certificate the probe's verdict accepts, and is
// dropped before it signs in when it does not.
TEST_F(PostgresConnect, DriverRefusesAnotherCertificateBeforeSigningIn) {
  const auto& server = *TrustedServers::postgres;
  const ConnParams params = params_for(EngineKind::Postgres, server.port(), server.password());
  // Giving a peer makes the options ask for TLS; without one they would say sslmode disable. The
  // certificate check itself is left to the verifier passed to open.
  const PgConnectOptions options = pg_connect_options(params, TlsPeer{"", "ca"}, "postgres");
  // Changes just the expected name and the pin between calls. The deadline is computed inside, so
  // each attempt gets its full five seconds.
  const auto open_for = [&](const std::string& name, std::optional<std::string> pin) {
    auto verifier = std::make_shared<const StrictVerifier>(
        StrictVerifier{tls_server_name(name).value(), std::move(pin)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    return run(PgConn::open(options, std::move(verifier), deadline));
  };
  // Reads the log afresh on each call and counts the sign-ins the server has recorded so far.
  const auto sign_ins = [&] {
    const std::string log = server.log();
    std::size_t count = 0;
    for (auto at = log.find("connection authorized"); at != std::string::npos;
         at = log.find("connection authorized", at + 1)) {
      ++count;
    }
    return count;
  };
  // Other tests may already have signed in to the shared server, so the count is compared with
  // this starting value.
  const std::size_t before = sign_ins();

  // Valid for 127.0.0.1, not for the name the connection expects, and not the pinned one.
  auto refused = open_for("db.example", std::string(64, 'a'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(engine_error_text(sql_engine_error(refused.error())),
            "connect failed: TLS: the server certificate (sha256 " +
                fingerprint_of(server.tls().cert_pem) + ") is not the one the connection trusts");

  auto accepted = open_for("127.0.0.1", std::nullopt);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  // Only the accepted connection signed in.
  EXPECT_TRUE(eventually([&] { return sign_ins() > before; }));
  // The exact count shows that the refused attempt did not sign in: from 3 before, the log must
  // reach 4, and 5 would mean both got through.
  EXPECT_EQ(sign_ins(), before + 1) << server.log();
}

TEST_F(PostgresConnect, PlainServerRunsWithoutTlsUnlessRequired) {
  harness::PostgresServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  ConnParams params = params_for(EngineKind::Postgres, server.port(), server.password());
  // With the default TLS mode, a server that offers no encryption is still accepted, and the
  // handle reports that TLS is off.
  auto engine = connect_now(params);
  ASSERT_TRUE(engine.has_value()) << engine_error_text(engine.error());
  EXPECT_EQ((*engine)->tls, tls_none());
  EXPECT_FALSE((*engine)->caps.at("vector"));

  // Nothing else changes, so the refusal comes from the mode alone.
  params.tls_mode = TlsMode::Require;
  auto required = connect_now(params);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(engine_error_code(required.error().kind), "tls_required");
}

class MysqlConnect : public ::testing::Test {
protected:
  void SetUp() override {
    if (TrustedServers::mariadb_error) {
      LANTERNIX_SKIP_OR_FAIL(*TrustedServers::mariadb_error);
    }
  }
  ServerCase trusted() const {
    const auto& server = *TrustedServers::mariadb;
    return {EngineKind::Mysql, "root", server.port(), server.password(), server.tls().cert_pem};
  }
};

TEST_F(MysqlConnect, DefaultUserOverTlsFromTrustedCa) {
  expect_ca_with_default_user(trusted());
  // Connects again because the helper keeps its handle to itself.
  auto engine = connect_now(params_for(EngineKind::Mysql, trusted().port, trusted().password));
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE((*engine)->caps.at("mariadb"));
  EXPECT_TRUE((*engine)->caps.at("vector"));
  // No database was asked for, so the client holds no value rather than an empty name.
  EXPECT_FALSE(std::get<MysqlClient>((*engine)->client).database.has_value());
}

// The reading the version names is kept because the server answers the probe as it predicts.
TEST_F(MysqlConnect, TheServersReadingIsTheOneItsAnswerShows) {
  auto engine = connect_now(params_for(EngineKind::Mysql, trusted().port, trusted().password));
  ASSERT_TRUE(engine.has_value());
  const SqlDialect dialect = std::get<MysqlClient>((*engine)->client).dialect;
  EXPECT_EQ(dialect.flavour, SqlFlavour::Mariadb);
  EXPECT_TRUE(dialect.known());
  EXPECT_FALSE(dialect.galera);
  // The dialect kept on the client must equal the one worked out from the version text alone.
  EXPECT_EQ(dialect, mysql_dialect_of((*engine)->version));
}

TEST_F(MysqlConnect, RefusedPasswordAndClosedPort) {
  expect_refusals(trusted());
}

TEST_F(MysqlConnect, SelfSignedIsUnknownUntilPinned) {
  harness::MariaDbServer server({.tls = harness::TlsMode::self_signed});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  expect_self_signed_then_pinned(
      {EngineKind::Mysql, "root", server.port(), server.password(), server.tls().cert_pem});
}

// The shared server does offer TLS, so an unencrypted session here shows that Disable is obeyed
// and not merely that TLS was unavailable.
TEST_F(MysqlConnect, DisableConnectsWithoutTls) {
  ConnParams params = params_for(EngineKind::Mysql, trusted().port, trusted().password);
  params.tls_mode = TlsMode::Disable;
  params.database = "mysql";
  auto engine = connect_now(params);
  ASSERT_TRUE(engine.has_value()) << engine_error_text(engine.error());
  EXPECT_EQ((*engine)->tls, tls_none());
  EXPECT_EQ(std::get<MysqlClient>((*engine)->client).database, "mysql");
  auto results = run(run_statements(*engine, "", session_tls_query(EngineKind::Mysql), {}, {}));
  ASSERT_TRUE(results.has_value()) << engine_error_text(results.error());
  // 0 is the server's own word that the session has no cipher.
  EXPECT_EQ(results->front().rows.front().front(), boost::json::value(0));
}

} // namespace
} // namespace lanternix::engines

namespace lanternix::engines {
namespace {

// Through a local forward the driver reaches 127.0.0.1, but the certificate names the server:
// the driver must check that name, so a publicly trusted certificate for another name, shown to
// the driver after the probe saw the real one, never receives the password.
TEST(MongoTlsConnect, ThroughAForwardTheDriverChecksTheServersOwnName) {
  // Empty when the CA could not be created, in which case the test has nothing to sign its
  // certificates with.
  ASSERT_TRUE(TrustedServers::mongo_ca.has_value());
  const auto& ca = *TrustedServers::mongo_ca;
  auto own = ca.issue_server_cert("db.internal", "DNS:db.internal");
  auto other = ca.issue_server_cert("elsewhere.example", "DNS:elsewhere.example,IP:127.0.0.1");
  ASSERT_TRUE(own && other);
  struct Case {
    const char* what;
    // The first connection is the probe and the next one is the driver's, so {own, other} swaps
    // the certificate between the two.
    std::vector<harness::CertifiedKey> certs; // by connection, the last one for the rest
    bool connects;
  };
  const std::vector<Case> cases = {
      {"the server's own certificate throughout", {*own}, true},
      {"another trusted certificate after the probe", {*own, *other}, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    // Created before the front, which forwards to its port, and therefore destroyed after it.
    harness::MongoStandIn peer;
    harness::TlsFront front(peer.port(), item.certs);
    ConnParams params = test::mongo_standin_params(peer);
    params.port = front.port();
    params.tls_mode = TlsMode::Require;
    // The name to check is given separately, because the host is just the near end of the forward.
    params.tls_name = "db.internal";
    auto connected = run(mongo_connect(params));
    ASSERT_EQ(connected.has_value(), item.connects)
        << (connected ? "connected" : engine_error_text(connected.error()));
    if (connected) {
      EXPECT_EQ(connected->tls, (TlsInfo{true, fingerprint_of(own->cert_pem), "ca"}));
      // Runs a real query, so the case proves a working driver connection and not just a passed
      // probe.
      auto found = run(mongo_run(connected->client, "", "db.orders.find()", {}, {}));
      EXPECT_TRUE(found.has_value()) << engine_error_text(found.error());
    } else {
      EXPECT_TRUE(peer.handshakes().empty()) << "the driver spoke to the wrong certificate";
    }
  }
}

} // namespace
} // namespace lanternix::engines
