/*
 * Runs the real mariadb client against servers started by the harness and compares what it prints.
 * Failures are turned into text as well, so one string comparison serves for both accepted and
 * refused connections. The first test covers password sign-in over TCP and the local socket, then
 * checks that stopping clears up. The other two connect with the server's own CA file and then
 * with an unrelated one, which must be refused.
 */
#include "base/text.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/tests/checks.hpp"
#include "testing/harness/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lanternix::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The mariadb client's tab-separated answer as root over TCP, or what went wrong.
std::string query(const MariaDbServer& server, const std::string& sql,
                  std::vector<std::string> extra = {}, const std::string& password = {}) {
  // The client accepts --no-defaults only as its first argument; it keeps option files on the
  // machine from changing the result. -N drops the column names and -B separates columns with
  // tabs.
  std::vector<std::string> args{"--no-defaults",
                                "--protocol=TCP",
                                "-h",
                                "127.0.0.1",
                                "-P",
                                std::to_string(server.port()),
                                "-u",
                                server.user(),
                                "-N",
                                "-B"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-e", sql});
  // The password travels in the environment, off the command line. An empty `password` stands for
  // the server's own, so this helper cannot try signing in with an empty one.
  auto run =
      run_tool({.program = "mariadb",
                .args = std::move(args),
                .environment = {"MYSQL_PWD=" + (password.empty() ? server.password() : password)}});
  if (!run) {
    return "error: " + run.error();
  }
  return run->status.success() ? std::string(lanternix::base::trim(run->out))
                               : "error: " + run->err;
}

// The answer is a row of name and value, for example "Ssl_version", a tab and "TLSv1.3". The tests
// match up to "TLSv1." and leave the minor version open.
constexpr auto tls_version = "SHOW SESSION STATUS LIKE 'Ssl_version'";

} // namespace

TEST(MariaDbServer, SignsInWithThePasswordOverTcpAndLeavesNothingBehind) {
  MariaDbServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  // CURRENT_USER() names the account that matched, so the host part tells a TCP sign-in from the
  // socket sign-in below, which gives root@localhost.
  EXPECT_EQ(query(server, "SELECT CURRENT_USER()"), "root@127.0.0.1");
  EXPECT_THAT(query(server, "SELECT 1", {}, "wrong"), HasSubstr("Access denied for user 'root'"));
  EXPECT_EQ(query(server, "SELECT @@have_ssl"), "DISABLED")
      << "a server started without TLS offers none";
  auto local = run_tool({.program = "mariadb",
                         .args = {"--no-defaults", "-S", server.socket_path().string(), "-u",
                                  "root", "-N", "-B", "-e", "SELECT CURRENT_USER()"},
                         .environment = {"MYSQL_PWD=" + server.password()}});
  ASSERT_TRUE(local) << local.error();
  // This output comes straight from run_tool without query()'s trimming, hence the newline.
  EXPECT_EQ(local->out, "root@localhost\n") << local->err;

  // Copied before the stop, because the checks afterwards need the values the running server had.
  auto port = server.port();
  auto dir = server.dir();
  auto pid = server.pid();
  server.stop();
  expect_gone(port, dir, pid);
}

TEST(MariaDbServer, TlsVerifiesAgainstTheTestCa) {
  MariaDbServer server({.tls = TlsMode::test_ca});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  EXPECT_EQ(query(server, "SELECT @@have_ssl"), "YES");
  EXPECT_THAT(query(server, tls_version,
                    {"--ssl-ca=" + server.tls().ca_file.string(), "--ssl-verify-server-cert"}),
              StartsWith("Ssl_version\tTLSv1."));
  EXPECT_THAT(
      query(server, tls_version,
            {"--ssl-ca=" + unrelated_ca_file(*scratch).string(), "--ssl-verify-server-cert"}),
      HasSubstr("TLS/SSL error: unable to get local issuer certificate"));
}

TEST(MariaDbServer, SelfSignedCertificateIsTrustedOnlyAsItself) {
  MariaDbServer server({.tls = TlsMode::self_signed});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  EXPECT_THAT(query(server, tls_version,
                    {"--ssl-ca=" + server.tls().ca_file.string(), "--ssl-verify-server-cert"}),
              StartsWith("Ssl_version\tTLSv1."));
  // The same unrelated CA gives a different message here than for a CA-signed certificate: the
  // chain ends at the server's certificate itself, not at a missing issuer.
  EXPECT_THAT(
      query(server, tls_version,
            {"--ssl-ca=" + unrelated_ca_file(*scratch).string(), "--ssl-verify-server-cert"}),
      HasSubstr("TLS/SSL error: self-signed certificate"));
}
