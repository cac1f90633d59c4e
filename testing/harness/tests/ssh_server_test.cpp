/*
 * Drives the real OpenSSH client against an sshd started by the harness and checks what each
 * server configuration accepts and refuses. ssh() builds one isolated client run for a chosen
 * sign-in method and returns its exit code and output, which the tests compare with a remote echo
 * or with the client's error text. A test first starts its server and skips, or fails under CI,
 * when that is impossible. One test goes without the client and opens a plain socket to see that
 * the server can find the process behind a connection.
 */
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/ssh_server.hpp"
#include "testing/harness/tests/checks.hpp"
#include "testing/harness/tools.hpp"

#include <array>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace lanternix::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// The sign-in methods that ssh() lets the client offer. Each restricts the client to those
// methods, so a sign-in cannot succeed by another way than the one under test.
enum class SignIn { key, password, keyboard_interactive, key_then_password };

// The code stays -1 when the client could not be run at all; err then holds the reason, so a
// failed expectation that prints err shows it.
struct SshRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The OpenSSH client against the server, trusting nothing but the server's host key; passwords
// come from an askpass program, so no terminal is involved.
SshRun ssh(const SshServer& server, SignIn how, std::vector<std::string> options,
           std::vector<std::string> remote, const std::string& password = {},
           const fs::path& key = {}) {
  // Must stay in scope until ssh has ended, because ssh starts the askpass program from this
  // folder.
  auto scratch = TempDir::create("lanternix-ssh-client-");
  if (!scratch) {
    return {.err = scratch.error()};
  }
  fs::path askpass = scratch->path() / "askpass";
  // The script reads the password from its environment, which keeps it out of the script and of
  // the client's arguments. Mode 0700 is needed because ssh executes the file.
  auto written = lanternix::base::write_file_atomic(
      askpass, "#!/bin/sh\nprintf '%s\\n' \"$LANX_SSH_PASSWORD\"\n", 0700);
  if (!written) {
    return {.err = written.error()};
  }
  // With -F /dev/null neither the user's nor the system's client configuration can change the
  // outcome. One password prompt means that a wrong password ends the run, where the client would
  // otherwise ask the askpass program again.
  std::vector<std::string> args{"-F", "/dev/null",
                                "-p", std::to_string(server.port()),
                                "-o", "StrictHostKeyChecking=yes",
                                "-o", "UserKnownHostsFile=" + server.known_hosts().string(),
                                "-o", "GlobalKnownHostsFile=/dev/null",
                                "-o", "ConnectTimeout=5",
                                "-o", "NumberOfPasswordPrompts=1"};
  std::string key_file = (key.empty() ? server.client_key() : key).string();
  switch (how) {
  case SignIn::key:
    // IdentitiesOnly keeps keys held by an agent out of the attempt, and BatchMode makes the
    // client fail where it would otherwise ask for something.
    args.insert(args.end(), {"-i", key_file, "-o", "IdentitiesOnly=yes", "-o",
                             "PreferredAuthentications=publickey", "-o", "BatchMode=yes"});
    break;
  case SignIn::password:
    args.insert(args.end(),
                {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"});
    break;
  case SignIn::keyboard_interactive:
    args.insert(args.end(), {"-o", "PubkeyAuthentication=no", "-o",
                             "PreferredAuthentications=keyboard-interactive"});
    break;
  case SignIn::key_then_password:
    // BatchMode is left out here: it would suppress the password prompt that the second step
    // depends on.
    args.insert(args.end(), {"-i", key_file, "-o", "IdentitiesOnly=yes", "-o",
                             "PreferredAuthentications=publickey,password"});
    break;
  }
  // Options go before the destination, since ssh takes what follows the host as the remote
  // command.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(server.user() + "@127.0.0.1");
  args.insert(args.end(), remote.begin(), remote.end());
  // SSH_ASKPASS_REQUIRE=force makes the client use the askpass program even where a terminal is
  // present or no display is set.
  auto run =
      run_tool({.program = "ssh",
                .args = std::move(args),
                .environment = {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force",
                                "LANX_SSH_PASSWORD=" + password},
                .timeout = std::chrono::seconds(20)});
  if (!run) {
    return {.err = run.error()};
  }
  return {run->status.code, run->out, run->err};
}

const std::vector<std::string> echo_signed_in{"echo", "signed-in"};

// The output must match to the byte, so a banner or message on standard output would fail the
// check as well.
bool signed_in(const SshRun& run) {
  return run.code == 0 && run.out == "signed-in\n";
}

// The fingerprint of the key the server really presents, as ssh-keyscan sees it.
std::string scanned_fingerprint(const SshServer& server, const TempDir& scratch) {
  auto scanned =
      run_tool_ok({.program = "ssh-keyscan",
                   .args = {"-p", std::to_string(server.port()), "-t", "ed25519", "127.0.0.1"}});
  // ssh-keygen lists keys from a file, so the scanned line is written out first. Failures come
  // back as plain text, which cannot equal a fingerprint and so shows up in the comparison.
  fs::path file = scratch.path() / "scanned";
  if (!scanned || !lanternix::base::write_file_atomic(file, scanned->out)) {
    return "scan failed";
  }
  auto listed =
      run_tool_ok({.program = "ssh-keygen", .args = {"-l", "-E", "sha256", "-f", file.string()}});
  if (!listed) {
    return "listing failed";
  }
  // A listing reads like "256 SHA256:abc host (ED25519)". Dropping everything through the first
  // space and cutting at the next leaves "SHA256:abc".
  std::string_view line = listed->out;
  line.remove_prefix(line.find(' ') + 1);
  return std::string(line.substr(0, line.find(' ')));
}

std::string forward_to(const SshServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

} // namespace

TEST(SshServer, SignsInAgainstItsHostKeyAndLeavesNothingBehind) {
  SshServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  EXPECT_THAT(server.host_key_fingerprint(), StartsWith("SHA256:"));
  EXPECT_EQ(scanned_fingerprint(server, *scratch), server.host_key_fingerprint());

  auto by_key = ssh(server, SignIn::key, {}, echo_signed_in);
  EXPECT_TRUE(signed_in(by_key)) << by_key.err;
  // stdio forwarding is a direct-tcpip channel, as local forwards use; here to sshd's own port.
  auto forwarded = ssh(server, SignIn::key, {"-W", forward_to(server)}, {});
  EXPECT_THAT(forwarded.out, StartsWith("SSH-2.0-")) << forwarded.err;

  // An empty password means that this server has no password sign-in to test; the key checks above
  // have run regardless.
  if (!server.password().empty()) {
    auto by_password = ssh(server, SignIn::password, {}, echo_signed_in, server.password());
    EXPECT_TRUE(signed_in(by_password)) << by_password.err;
    auto by_keyboard =
        ssh(server, SignIn::keyboard_interactive, {}, echo_signed_in, server.password());
    EXPECT_TRUE(signed_in(by_keyboard)) << by_keyboard.err;
    auto wrong = ssh(server, SignIn::password, {}, echo_signed_in, "wrong");
    // 255 is the ssh client's own failure status; a remote command's status would be passed
    // through instead.
    EXPECT_EQ(wrong.code, 255);
    EXPECT_THAT(wrong.err, HasSubstr("Permission denied"));
  }

  // Taken before stop(), because the check afterwards needs to know which port, folder and process
  // should be gone.
  auto port = server.port();
  auto dir = server.dir();
  auto pid = server.pid();
  server.stop();
  expect_gone(port, dir, pid);
}

TEST(SshServer, PublickeyOnlyWithoutForwardingRefusesTheRest) {
  SshServer server({.password = false, .keyboard_interactive = false, .tcp_forwarding = false});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto scratch = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(scratch);
  fs::path extra_key = scratch->path() / "extra_ed25519";
  ASSERT_TRUE(run_tool_ok({.program = "ssh-keygen",
                           .args = {"-q", "-t", "ed25519", "-N", "", "-f", extra_key.string()}}));
  // The same key is tried before and after authorize_key, so the later success can only come from
  // that call, and it shows that the running server takes up the new key without a restart.
  auto unknown = ssh(server, SignIn::key, {}, echo_signed_in, {}, extra_key);
  EXPECT_THAT(unknown.err, HasSubstr("Permission denied (publickey)"));
  auto line = lanternix::base::read_file(extra_key.string() + ".pub");
  ASSERT_TRUE(line && server.authorize_key(*line));
  auto authorized = ssh(server, SignIn::key, {}, echo_signed_in, {}, extra_key);
  EXPECT_TRUE(signed_in(authorized)) << authorized.err;

  auto by_password = ssh(server, SignIn::password, {}, echo_signed_in, server.password());
  // The list in parentheses is what the server still offers, so this also proves that neither
  // password method is enabled.
  EXPECT_THAT(by_password.err, HasSubstr("Permission denied (publickey)"));
  auto forwarded = ssh(server, SignIn::key, {"-W", forward_to(server)}, {});
  EXPECT_EQ(forwarded.out, "");
  EXPECT_THAT(forwarded.err, HasSubstr("administratively prohibited"));
}

TEST(SshServer, TwoStepSignInNeedsKeyAndPassword) {
  SshServer server({.authentication_methods = "publickey,password"});
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  LANTERNIX_REQUIRE_PROGRAM(!server.password().empty(), "password sign-in to sshd needs root");
  // The key is accepted but is only the first of the two required steps, so the run still ends
  // with the client's failure status.
  auto key_only = ssh(server, SignIn::key, {}, echo_signed_in);
  EXPECT_EQ(key_only.code, 255);
  EXPECT_THAT(key_only.err, HasSubstr("Permission denied (password)"))
      << "after the key, only the password is left";
  auto both = ssh(server, SignIn::key_then_password, {}, echo_signed_in, server.password());
  EXPECT_TRUE(signed_in(both)) << both.err;
}

TEST(SshServer, ReachesTheSessionsItServes) {
  SshServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  lanternix::base::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::array<char, 64> banner{};
  // Reading the greeting first makes sure that sshd is serving the connection. Straight after
  // connect() the kernel alone may have accepted it, and the count below could come too early.
  ASSERT_GT(::read(client.get(), banner.data(), banner.size()), 0) << "the session's greeting";
  EXPECT_GE(server.signal_sessions(0), 1u) << "the process serving this connection";
}
