/*
 * Drives servers started by the harness through redis-cli and compares the printed replies. The
 * first test combines a default-user password, an ACL user and a TLS port on one server; the
 * second leaves the password out. The last one checks that SharedServer hands the same running
 * server to a second caller.
 */
#include "base/text.hpp"
#include "testing/harness/redis_server.hpp"
#include "testing/harness/tests/checks.hpp"
#include "testing/harness/tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lanternix::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Both fields empty means that no credentials are sent at all.
struct Login {
  std::string user;     // empty: the default user
  std::string password; // empty: none
};

// What redis-cli prints for `command` (its error text included), or why it failed to run.
std::string redis_cli(std::uint16_t port, const Login& login, std::vector<std::string> command,
                      std::vector<std::string> tls = {}) {
  // Options have to precede the command, since redis-cli takes everything from the first
  // non-option word on as the command to send.
  std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), tls.begin(), tls.end());
  if (!login.user.empty()) {
    args.insert(args.end(), {"--user", login.user});
  }
  args.insert(args.end(), command.begin(), command.end());
  std::vector<std::string> env;
  if (!login.password.empty()) {
    env.push_back("REDISCLI_AUTH=" + login.password);
  }
  auto run = run_tool({.program = "redis-cli", .args = std::move(args), .environment = env});
  if (!run) {
    return "error: " + run.error();
  }
  // Both streams are joined and the exit status is ignored, so server refusals and TLS failures
  // can be matched wherever they are printed. Only a failure of run_tool itself gets the "error: "
  // prefix.
  return std::string(lanternix::base::trim(run->out + run->err));
}

} // namespace

TEST(RedisServer, PasswordAclUserAndTlsPortWorkAndLeaveNothingBehind) {
  // Rules apply from left to right: the user is enabled, gets all keys, channels and commands,
  // then loses COMMAND. That is why ACL WHOAMI answers below while COMMAND INFO gives NOPERM.
  RedisServer server({.requirepass = true,
                      .acl_users = {{.name = "reader", .rules = "on ~* &* +@all -command"}},
                      .tls = TlsMode::test_ca});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  ASSERT_EQ(server.acl_users().size(), 1u);
  // An empty user name signs in as the default user, the one that requirepass protects.
  const Login admin{"", server.password()};
  const Login reader{"reader", server.acl_users()[0].password};
  EXPECT_EQ(redis_cli(server.port(), {}, {"PING"}), "NOAUTH Authentication required.");
  EXPECT_EQ(redis_cli(server.port(), admin, {"PING"}), "PONG");
  EXPECT_EQ(redis_cli(server.port(), reader, {"ACL", "WHOAMI"}), "reader");
  EXPECT_THAT(redis_cli(server.port(), reader, {"COMMAND", "INFO", "GET"}), StartsWith("NOPERM"));
  EXPECT_THAT(redis_cli(server.port(), {"reader", "wrong"}, {"PING"}), HasSubstr("WRONGPASS"));

  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  EXPECT_EQ(redis_cli(server.tls_port(), admin, {"PING"},
                      {"--tls", "--cacert", server.tls().ca_file.string()}),
            "PONG");
  // Password and port match the successful call above; only the CA file differs, so the refusal is
  // down to the certificate.
  EXPECT_THAT(redis_cli(server.tls_port(), admin, {"PING"},
                        {"--tls", "--cacert", unrelated_ca_file(*scratch).string()}),
              HasSubstr("certificate verify failed"));

  auto ports = {server.port(), server.tls_port()};
  auto dir = server.dir();
  auto pid = server.pid();
  server.stop();
  // Both listeners must be closed; the folder and process are simply checked again on the second
  // round.
  for (auto port : ports) {
    expect_gone(port, dir, pid);
  }
}

TEST(RedisServer, WithoutPasswordAnyoneIsTheDefaultUser) {
  RedisServer server({.tls = TlsMode::self_signed});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  EXPECT_TRUE(server.password().empty());
  // Without credentials the connection still has an identity, and WHOAMI shows that it is the
  // default user.
  EXPECT_EQ(redis_cli(server.port(), {}, {"ACL", "WHOAMI"}), "default");
  EXPECT_EQ(redis_cli(server.tls_port(), {}, {"PING"},
                      {"--tls", "--cacert", server.tls().ca_file.string()}),
            "PONG");
}

TEST(SharedServer, StartsOnceAndHandsOutTheSameServer) {
  SharedServer<RedisServer> shared;
  auto first = shared.get();
  if (!first) {
    LANTERNIX_SKIP_OR_FAIL(first.error());
  }
  auto second = shared.get();
  ASSERT_TRUE(second);
  // These are pointers, so equality means the very same server object, not merely one with equal
  // settings.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(redis_cli((*first)->port(), {}, {"PING"}), "PONG");
}
