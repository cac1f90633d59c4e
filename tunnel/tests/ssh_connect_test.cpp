// Opening tunnels against a real OpenSSH sshd: host keys trusted only by their fingerprint, the
// texts of every refused sign-in, keys of every format signing in, and hosts that cannot be
// reached or do not speak SSH.
#include "base/text.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/ssh_server.hpp"
#include "tunnel/tests/key_fixtures.hpp"
#include "tunnel/tests/putty_fixture.hpp"
#include "tunnel/tests/tunnel_support.hpp"
#include "tunnel/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::tunnel {
namespace {

namespace harness = lanternix::testing;
using testing::fixture_passphrase;
using ::testing::HasSubstr;
using testing::key_target;
using testing::password_target;
using testing::run;

using Server = harness::SharedServer<harness::SshServer>;

Server& standard_server() {
  static Server shared;
  return shared;
}

Server& publickey_only_server() {
  static Server shared(harness::SshOptions{
      .password = false, .keyboard_interactive = false, .tcp_forwarding = false});
  return shared;
}

Server& password_only_server() {
  static Server shared(harness::SshOptions{.publickey = false});
  return shared;
}

Server& password_without_keyboard_server() {
  static Server shared(harness::SshOptions{.keyboard_interactive = false});
  return shared;
}

Server& keyboard_interactive_server() {
  static Server shared(harness::SshOptions{.password = false});
  return shared;
}

Server& two_factor_server() {
  static Server shared(harness::SshOptions{.authentication_methods = "publickey,password"});
  return shared;
}

#define LANTERNIX_GET_SERVER(name, shared)                                                         \
  auto name##_found = (shared).get();                                                              \
  if (!name##_found) {                                                                             \
    LANTERNIX_SKIP_OR_FAIL(name##_found.error());                                                  \
  }                                                                                                \
  harness::SshServer& name = **name##_found

#define LANTERNIX_NEEDS_PASSWORDS(server)                                                          \
  LANTERNIX_REQUIRE_PROGRAM(!(server).password().empty(), "password sign-in to sshd needs root")

// "connected", or the error's whole text.
std::string outcome(SshTarget target) {
  auto tunnel = run(open_tunnel(std::move(target)));
  if (!tunnel) {
    return tunnel.error().text();
  }
  run((*tunnel)->shutdown_tunnel());
  return "connected";
}

std::string refused(const harness::SshServer& server, std::string_view reason) {
  return "SSH authentication failed: " + server.user() + "@127.0.0.1: " + std::string(reason);
}

SshTarget with_key(const harness::SshServer& server, std::string key,
                   std::optional<std::string> passphrase = {}) {
  SshTarget target = key_target(server);
  target.auth = KeyAuth{.private_key = std::move(key), .passphrase = std::move(passphrase)};
  return target;
}

TEST(SshConnect, TrustsAHostKeyOnlyByItsFingerprint) {
  LANTERNIX_GET_SERVER(server, standard_server());
  const std::string& real = server.host_key_fingerprint();
  SshTarget target = key_target(server);

  target.host_key.reset();
  auto first = run(open_tunnel(target));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, TunnelError::Kind::host_key_unknown);
  EXPECT_EQ(first.error().fingerprint, real) << "the same text as ssh-keygen -l -E sha256";
  EXPECT_EQ(real.size(), std::string("SHA256:").size() + 43);

  std::string base64 = real.substr(7);
  for (const std::string& saved : {real, "sha256:" + base64 + "=", "  " + base64 + "  "}) {
    target.host_key = saved;
    auto tunnel = run(open_tunnel(target));
    ASSERT_TRUE(tunnel) << saved << ": " << tunnel.error().text();
    EXPECT_EQ((*tunnel)->host_key(), real);
    run((*tunnel)->shutdown_tunnel());
  }

  std::string other_case = real;
  char& letter = other_case[other_case.find_first_of("abcdefghijklmnopqrstuvwxyz", 7)];
  letter = static_cast<char>(letter - 'a' + 'A');
  target.host_key = other_case;
  EXPECT_EQ(outcome(target), "SSH host key changed: expected " + other_case + ", got " + real);

  for (const std::string& not_a_fingerprint :
       std::vector<std::string>{"MD5:12:34:56", server.host_public_key()}) {
    target.host_key = not_a_fingerprint;
    EXPECT_EQ(outcome(target), "unknown SSH host key " + real) << not_a_fingerprint;
  }

  target.host_key.reset();
  target.user = "  ";
  EXPECT_EQ(outcome(target), "unknown SSH host key " + real) << "the host key is checked first";
  target.host_key = real;
  EXPECT_EQ(outcome(target), "SSH authentication failed: no SSH user given");
}

TEST(SshConnect, PasswordSignInTellsWhatWentWrong) {
  // Each refused password costs PAM's delay, so the server offers no second method to retry.
  LANTERNIX_GET_SERVER(server, password_without_keyboard_server());
  LANTERNIX_NEEDS_PASSWORDS(server);
  SshTarget target = password_target(server);
  EXPECT_EQ(outcome(target), "connected");

  target.auth = PasswordAuth{"wrong"};
  target.host = " [127.0.0.1] ";
  EXPECT_EQ(outcome(target), "SSH authentication failed: " + server.user() +
                                 "@ [127.0.0.1] : wrong user name or password")
      << "the refusal names the host as it was configured";
}

TEST(SshConnect, PasswordOnlyByKeyboardInteractiveSignsIn) {
  LANTERNIX_GET_SERVER(server, keyboard_interactive_server());
  LANTERNIX_NEEDS_PASSWORDS(server);
  EXPECT_EQ(outcome(password_target(server)), "connected");
}

TEST(SshConnect, ServersThatRefuseAMethodSayWhatTheyAccept) {
  LANTERNIX_GET_SERVER(keys_only, publickey_only_server());
  EXPECT_EQ(outcome(password_target(keys_only)),
            refused(keys_only,
                    "the server does not accept passwords for this user (it accepts: publickey)"));

  LANTERNIX_GET_SERVER(passwords_only, password_only_server());
  EXPECT_EQ(outcome(key_target(passwords_only)),
            refused(passwords_only, "the server does not accept keys for this user (it accepts: "
                                    "password, keyboard-interactive)"));

  LANTERNIX_GET_SERVER(two_factor, two_factor_server());
  EXPECT_EQ(
      outcome(key_target(two_factor)),
      refused(two_factor, "the server requires a second factor, which Lanternix does not support"));
}

TEST(SshConnect, KeysOfEveryFormatSignIn) {
  LANTERNIX_GET_SERVER(server, standard_server());
  auto fixtures = testing::key_fixtures();
  ASSERT_TRUE(fixtures) << fixtures.error();
  const auto& keys = **fixtures;
  const std::string pass = fixture_passphrase;

  EXPECT_EQ(outcome(with_key(server, keys.text("ed25519_encrypted"), pass)),
            refused(server, "the key is not authorized for this user"));
  EXPECT_EQ(outcome(with_key(server, keys.text("ed25519_encrypted"))),
            "SSH authentication failed: the private key is encrypted: enter its passphrase");

  for (const std::string name : {"ed25519", "rsa_pkcs1", "ec_pkcs8"}) {
    ASSERT_TRUE(server.authorize_key(keys.public_lines.at(name)));
  }
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> passphrase;
  };
  const std::vector<Case> cases{
      {"OpenSSH", keys.text("ed25519"), {}},
      {"PEM PKCS#1 with Windows line ends",
       testing::replaced(keys.text("rsa_pkcs1"), "\n", "\r\n"),
       {}},
      {"legacy encrypted RSA", keys.text("rsa_legacy"), pass},
      {"PKCS#8 EC with explicit parameters", keys.text("ec_explicit_pkcs8"), {}},
      {"legacy encrypted EC", keys.text("ec_legacy_aes256"), pass},
      {"PuTTY version 3, encrypted",
       testing::build_ppk(keys.text("ed25519"), {.version = 3, .passphrase = pass}), pass},
      {"PuTTY version 2", testing::build_ppk(keys.text("rsa_openssh"), {.version = 2}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(with_key(server, c.text, c.passphrase)), "connected") << c.name;
  }
}

TEST(SshConnect, HostsThatCannotBeReachedOrDoNotSpeakSsh) {
  LANTERNIX_GET_SERVER(server, standard_server());
  SshTarget target = key_target(server);
  for (std::string blank : {"   ", "[]"}) {
    target.host = blank;
    EXPECT_EQ(outcome(target), "SSH connection failed: no SSH host given") << blank;
  }

  const auto refusing = testing::refusing_port();
  const std::uint16_t nobody = refusing.port();
  target.host = "127.0.0.1";
  target.port = nobody;
  EXPECT_EQ(outcome(target), "SSH connection failed: cannot reach 127.0.0.1:" +
                                 std::to_string(nobody) + ": Connection refused");
  target.host = "[::1]";
  EXPECT_THAT(outcome(target), HasSubstr("cannot reach ::1:" + std::to_string(nobody) + ": "))
      << "an IPv6 literal is used without its brackets";

  target.host = "127.0.0.1";
  target.port = 0;
  auto default_port = run(open_tunnel(target));
  if (!default_port && default_port.error().kind == TunnelError::Kind::connect) {
    EXPECT_THAT(default_port.error().detail, HasSubstr("127.0.0.1:22")) << "port 0 means 22";
  }

  auto web =
      testing::LoopbackPeer::answering("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  target.port = web.port();
  EXPECT_EQ(outcome(target), "SSH connection failed: the server did not answer with an SSH "
                             "greeting (is this an SSH port?)");

  auto silent = testing::LoopbackPeer::answering("");
  target.port = silent.port();
  EXPECT_EQ(outcome(target), "SSH connection failed: 127.0.0.1:" + std::to_string(silent.port()) +
                                 " closed the connection during the SSH handshake (the server "
                                 "may be refusing this address for a while after failed logins, "
                                 "or limiting connections)");
}

} // namespace
} // namespace lanternix::tunnel
