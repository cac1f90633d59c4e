// The SOCKS5 front end through a real sshd: curl with the front end's credentials, refused
// credentials, and each step of the handshake the front end answers on its own.
#include "testing/harness/server.hpp"
#include "testing/harness/ssh_server.hpp"
#include "testing/harness/tools.hpp"
#include "tunnel/socks.hpp"
#include "tunnel/tests/tunnel_support.hpp"
#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>

namespace lanternix::tunnel {
namespace {

namespace harness = lanternix::testing;
using testing::Client;
using testing::LoopbackPeer;
using testing::run;

class Socks : public ::testing::Test {
protected:
  void SetUp() override {
    static harness::SharedServer<harness::SshServer> shared;
    auto server = shared.get();
    if (!server) {
      LANTERNIX_SKIP_OR_FAIL(server.error());
    }
    auto opened = run(open_tunnel(testing::key_target(**server)));
    ASSERT_TRUE(opened) << opened.error().text();
    tunnel_ = *opened;
    auto access = run(start_socks(tunnel_));
    ASSERT_TRUE(access) << access.error().text();
    access_ = *access;
  }

  void TearDown() override {
    if (tunnel_) {
      run(tunnel_->shutdown_tunnel());
    }
  }

  // A client past the greeting and the sign-in.
  std::optional<Client> signed_in() const {
    auto client = Client::connect(access_.port);
    if (!client || !client->send(std::string("\x05\x01\x02", 3)) ||
        client->receive(2) != std::string("\x05\x02", 2) ||
        !client->send(credentials(access_.user, access_.password)) ||
        client->receive(2) != std::string("\x01\x00", 2)) {
      return std::nullopt;
    }
    return client;
  }

  static std::string credentials(const std::string& user, const std::string& password) {
    return std::string("\x01", 1) + static_cast<char>(user.size()) + user +
           static_cast<char>(password.size()) + password;
  }

  static std::string connect_ipv4(std::uint16_t port, char command = 1) {
    return std::string{5,
                       command,
                       0,
                       1,
                       127,
                       0,
                       0,
                       1,
                       static_cast<char>(port >> 8),
                       static_cast<char>(port & 0xFF)};
  }

  static std::string reply(char code) { return std::string{5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

  std::shared_ptr<Tunnel> tunnel_;
  SocksAccess access_;
};

TEST_F(Socks, CurlReachesAWebServerByNameWithTheFrontEndsCredentials) {
  auto is_alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  EXPECT_EQ(access_.user.size(), 16u);
  EXPECT_EQ(access_.password.size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(access_.user, is_alnum));
  EXPECT_TRUE(std::ranges::all_of(access_.password, is_alnum));
  auto again = run(start_socks(tunnel_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, access_.port);
  EXPECT_EQ(again->password, access_.password) << "the live front end is reused";

  auto web = LoopbackPeer::answering(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto curl = [&](const std::string& password) {
    auto ran =
        harness::run_tool({.program = "curl",
                           .args = {"-s", "--max-time", "20", "--socks5-hostname",
                                    "127.0.0.1:" + std::to_string(access_.port), "--proxy-user",
                                    access_.user + ":" + password,
                                    "http://localhost:" + std::to_string(web.port()) + "/"}});
    return ran ? std::pair{ran->status.code, ran->out} : std::pair{-1, ran.error()};
  };
  EXPECT_EQ(curl(access_.password), std::pair(0, std::string("hello")));
  auto [code, out] = curl(access_.password.substr(1) + "x");
  EXPECT_NE(code, 0);
  EXPECT_EQ(out, "");
}

TEST_F(Socks, AnswersEachHandshakeStepAsTheProtocolSays) {
  auto client = Client::connect(access_.port);
  ASSERT_TRUE(client && client->send(std::string("\x05\x02\x00\x02", 4)));
  EXPECT_EQ(client->receive(2), std::string("\x05\x02", 2)) << "methods 0 and 2: 2 is chosen";

  client = Client::connect(access_.port);
  ASSERT_TRUE(client && client->send(std::string("\x05\x01\x00", 3)));
  EXPECT_EQ(client->receive(2), std::string("\x05\xFF", 2)) << "only method 0";
  EXPECT_TRUE(client->closed_by_peer());

  client = Client::connect(access_.port);
  ASSERT_TRUE(client && client->send(std::string("\x04\x01\x00\x50\x7F\x00\x00\x01\x00", 9)));
  EXPECT_EQ(client->receive_all(), "") << "SOCKS4 gets no answer";

  std::string last_byte_differs = access_.password;
  last_byte_differs.back() = last_byte_differs.back() == 'a' ? 'b' : 'a';
  for (const std::string& password : {last_byte_differs, access_.password + "x"}) {
    client = Client::connect(access_.port);
    ASSERT_TRUE(client && client->send(std::string("\x05\x01\x02", 3)));
    client->receive(2);
    client->send(credentials(access_.user, password));
    EXPECT_EQ(client->receive(2), std::string("\x01\x01", 2)) << password.size();
  }

  struct Case {
    std::string name;
    std::string request;
    char code;
  };
  const auto refusing = testing::refusing_port();
  const std::uint16_t nobody = refusing.port();
  const std::vector<Case> cases{
      {"address type 2", std::string("\x05\x01\x00\x02", 4), 8},
      {"BIND", connect_ipv4(80, 2), 7},
      {"UDP ASSOCIATE", connect_ipv4(80, 3), 7},
      {"empty host name", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), 2},
      {"port 0", connect_ipv4(0), 2},
      {"target that refuses", connect_ipv4(nobody), 5},
  };
  for (const auto& c : cases) {
    auto session = signed_in();
    ASSERT_TRUE(session) << c.name;
    session->send(c.request);
    EXPECT_EQ(session->receive(10), reply(c.code)) << c.name;
  }

  auto echo = LoopbackPeer::echo();
  auto session = signed_in();
  ASSERT_TRUE(session);
  session->send(connect_ipv4(echo.port()));
  EXPECT_EQ(session->receive(10), reply(0));
  session->send("through");
  EXPECT_EQ(session->receive(7), "through");
}

TEST_F(Socks, ClosesWithItsTunnel) {
  run(tunnel_->shutdown_tunnel());
  auto after = run(start_socks(tunnel_));
  EXPECT_EQ(after ? "started" : after.error().text(),
            "SSH forwarding failed: the tunnel is closed");
}

} // namespace
} // namespace lanternix::tunnel
