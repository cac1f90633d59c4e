/*
 * Runs psql against servers started by the harness and compares its answer or its error text. Each
 * test varies only the connection string, where sslmode decides whether TLS is used and how much
 * of the certificate is checked. The tests cover a server without TLS, one with a CA-signed
 * certificate and one with a self-signed certificate.
 */
#include "base/text.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/tests/checks.hpp"
#include "testing/harness/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lanternix::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// psql's unaligned single-value answer, or what went wrong.
std::string psql(const std::string& conninfo, const std::string& sql) {
  // -X skips the user's psqlrc, and -A with -t leaves the bare value without padding, header or
  // row count.
  auto run = run_tool({.program = "psql", .args = {"-X", "-A", "-t", "-d", conninfo, "-c", sql}});
  if (!run) {
    return "error: " + run.error();
  }
  return run->status.success() ? std::string(lanternix::base::trim(run->out))
                               : "error: " + run->err;
}

// Asks the server about this very connection; psql prints the boolean as "t" or "f".
constexpr auto ssl_in_use = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

} // namespace

TEST(PostgresServer, SignsInWithThePasswordOverTcpAndLeavesNothingBehind) {
  PostgresServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  // inet_server_addr() is null over a Unix socket, which would make the whole concatenation null,
  // so this answer also proves that the connection used TCP.
  EXPECT_EQ(psql(server.conninfo("sslmode=disable"),
                 "SELECT current_user || ' ' || host(inet_server_addr())"),
            "postgres 127.0.0.1");
  EXPECT_THAT(psql(server.conninfo("password=wrong"), "SELECT 1"),
              HasSubstr("password authentication failed for user \"postgres\""));
  EXPECT_THAT(psql(server.conninfo("sslmode=require"), "SELECT 1"),
              HasSubstr("does not support SSL"))
      << "a server started without TLS offers none";

  auto port = server.port();
  auto dir = server.dir();
  auto pid = server.pid();
  server.stop();
  expect_gone(port, dir, pid);
}

TEST(PostgresServer, TlsVerifiesAgainstTheTestCa) {
  PostgresServer server({.tls = TlsMode::test_ca});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  // verify-full checks the host name as well as the chain, so the certificate's alternative names
  // are tested too.
  EXPECT_EQ(
      psql(server.conninfo("sslmode=verify-full sslrootcert=" + server.tls().ca_file.string()),
           ssl_in_use),
      "t");
  // verify-ca leaves the host name out, so a refusal here comes from the chain alone.
  EXPECT_THAT(
      psql(server.conninfo("sslmode=verify-ca sslrootcert=" + unrelated_ca_file(*scratch).string()),
           ssl_in_use),
      HasSubstr("certificate verify failed"));
}

TEST(PostgresServer, SelfSignedCertificateIsTrustedOnlyAsItself) {
  PostgresServer server({.tls = TlsMode::self_signed});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  // With no authority above it, the certificate is its own trust anchor, so the CA text and the
  // certificate text must be identical.
  EXPECT_EQ(server.tls().ca_pem, server.tls().cert_pem);
  // The connection string adds only sslmode=require, which asks for encryption without naming a
  // root certificate; the next check adds verification.
  EXPECT_EQ(psql(server.conninfo("sslmode=require"), ssl_in_use), "t");
  EXPECT_EQ(
      psql(server.conninfo("sslmode=verify-full sslrootcert=" + server.tls().ca_file.string()),
           ssl_in_use),
      "t");
  EXPECT_THAT(
      psql(server.conninfo("sslmode=verify-ca sslrootcert=" + unrelated_ca_file(*scratch).string()),
           ssl_in_use),
      HasSubstr("certificate verify failed"));
}
