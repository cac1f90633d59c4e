// The small pure pieces: saved fingerprints, host brackets, error texts, method lists, SOCKS
// replies and secret comparison, DER lengths and hexadecimal.
#include "tunnel/der.hpp"
#include "tunnel/host_key.hpp"
#include "tunnel/socks_handshake.hpp"
#include "tunnel/ssh_errors.hpp"

#include <gtest/gtest.h>

namespace lanternix::tunnel {
namespace {

const std::string base64 = "cF8Iy7xCwJzy3yz+NceqmTqUx/qpRFZJYchW9O+j874";
const std::string canonical = "SHA256:" + base64;

TEST(HostKey, SavedFingerprintsReadInto) {
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {canonical, canonical},
      {"sha256:" + base64 + "=", canonical},
      {"  Sha256: " + base64 + "  ", canonical},
      {base64, canonical},
      {"MD5:" + base64, std::nullopt},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA", std::nullopt},
      {"SHA256:", std::nullopt},
      {"SHA256:abc$", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_host_key(c.saved), c.expected) << c.saved.value_or("(none)");
  }
  EXPECT_TRUE(check_host_key(canonical, canonical));
  EXPECT_EQ(check_host_key(std::nullopt, canonical).error(),
            TunnelError::host_key_unknown(canonical));
  EXPECT_EQ(check_host_key("SHA256:x", canonical).error(),
            TunnelError::host_key_changed("SHA256:x", canonical));
}

TEST(HostKey, BracketsComeOffOnlyAsAPair) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[::1]", "::1"}, {"  db.example  ", "db.example"}, {"[", "["}, {"[]", ""}, {"   ", ""},
      {"[a", "[a"},     {" [10.0.0.1] ", "10.0.0.1"}};
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(strip_brackets(host), expected) << host;
  }
}

TEST(SshErrors, LibraryErrorsInPlainWords) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"kex error : no match for method encryption client->server: server [a], client [b]",
       "no common cipher algorithm with the server"},
      {"kex error : no match for method kex algos: server [a], client [b]",
       "no common key exchange algorithm with the server"},
      {"Received SSH_MSG_DISCONNECT: 2:Too many authentication failures",
       "the server closed the connection"},
      {"Socket error: disconnected", "the server closed the connection"},
      {"Socket error: Connection reset by peer", "the server closed the connection"},
      {"Socket error: Broken pipe", "Broken pipe"},
      {"Protocol mismatch: SSH-1.5-old", "the server did not answer with an SSH greeting (is this "
                                         "an SSH port?)"},
      {"Something else", "Something else"},
  };
  for (const auto& [library, expected] : cases) {
    EXPECT_EQ(ssh_error_text(classify_ssh_error(library)), expected) << library;
  }
  EXPECT_EQ(ssh_error_text({SshFailure::Kind::keepalive_timeout, {}}),
            "the server stopped answering keepalives");
  EXPECT_EQ(auth_lost_error(classify_ssh_error("Socket error: disconnected")).text(),
            "SSH connection failed: connection lost during authentication: the server closed the "
            "connection");
}

TEST(SshErrors, MethodsKeepTheServersOrder) {
  auto methods =
      methods_that_continue("Access denied for 'password'. Authentication that can continue: "
                            "keyboard-interactive,gssapi-with-mic,publickey");
  EXPECT_EQ(accepted_methods_text(methods), "keyboard-interactive, publickey");
  EXPECT_EQ(accepted_methods_text({}), "none");
  EXPECT_EQ(accepted_methods_text(methods_that_continue("no list here")), "none");
}

TEST(TunnelError, TextForms) {
  EXPECT_EQ(TunnelError::connect("x").text(), "SSH connection failed: x");
  EXPECT_EQ(TunnelError::auth("x").text(), "SSH authentication failed: x");
  EXPECT_EQ(TunnelError::host_key_unknown("SHA256:a").text(), "unknown SSH host key SHA256:a");
  EXPECT_EQ(TunnelError::host_key_changed("SHA256:a", "SHA256:b").text(),
            "SSH host key changed: expected SHA256:a, got SHA256:b");
  EXPECT_EQ(TunnelError::forward("x").text(), "SSH forwarding failed: x");
}

TEST(SocksReply, RepliesAndSecrets) {
  EXPECT_EQ(socks_reply(5), std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abd", "abc"));
  EXPECT_FALSE(same_secret("abcd", "abc"));
  EXPECT_FALSE(same_secret("", "abc"));
}

TEST(Der, LengthsAndHex) {
  for (std::size_t length : {0u, 127u, 128u, 255u, 256u, 70000u}) {
    std::vector<unsigned char> contents(length, 0xAB);
    SecretBytes element = der_tlv(0x04, contents);
    auto read = der_read(element);
    ASSERT_TRUE(read) << length;
    EXPECT_EQ(read->tag, 0x04);
    EXPECT_EQ(read->contents.size(), length);
    EXPECT_TRUE(read->rest.empty());
  }
  EXPECT_EQ(der_tlv(0x04, std::vector<unsigned char>(200))[1], 0x81);
  const std::vector<std::vector<unsigned char>> broken{
      {0x04}, {0x04, 0x05, 1, 2}, {0x04, 0x80}, {0x04, 0x85, 0, 0, 0, 0, 1}};
  for (const auto& bytes : broken) {
    EXPECT_FALSE(der_read(bytes));
  }
  EXPECT_EQ(hex_decode("00ffA1"), (std::vector<unsigned char>{0x00, 0xFF, 0xA1}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_FALSE(curve_from_params(0x06, std::vector<unsigned char>{1, 2, 3}));
  auto p384 = curve_from_params(0x06, curve_oid_p384());
  ASSERT_TRUE(p384);
  EXPECT_TRUE(std::ranges::equal(*p384, curve_oid_p384()));
}

} // namespace
} // namespace lanternix::tunnel
