// Local forwards through a real sshd: bytes both ways (half-close included), reuse for the same
// target, refusals, shutdown, psql through a forward, and a session that stops answering.
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/ssh_server.hpp"
#include "testing/harness/tools.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/tests/tunnel_support.hpp"
#include "tunnel/tunnel.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace lanternix::tunnel {
namespace {

namespace harness = lanternix::testing;
using namespace std::chrono_literals;
using testing::Client;
using testing::key_target;
using testing::LoopbackPeer;
using testing::run;

struct OpenTunnel {
  harness::SshServer* server = nullptr;
  std::shared_ptr<Tunnel> tunnel;
};

harness::SharedServer<harness::SshServer>& shared_server() {
  static harness::SharedServer<harness::SshServer> shared;
  return shared;
}

// Closes the tunnel when the test ends, passed or failed.
struct ShutdownAtEnd {
  std::shared_ptr<Tunnel> tunnel;
  ~ShutdownAtEnd() {
    if (tunnel) {
      run(tunnel->shutdown_tunnel());
    }
  }
};

#define LANTERNIX_OPEN_TUNNEL(name, server_expr)                                                   \
  auto name##_server = (server_expr);                                                              \
  if (!name##_server) {                                                                            \
    LANTERNIX_SKIP_OR_FAIL(name##_server.error());                                                 \
  }                                                                                                \
  auto name##_opened = run(open_tunnel(key_target(**name##_server)));                              \
  ASSERT_TRUE(name##_opened) << name##_opened.error().text();                                      \
  std::shared_ptr<Tunnel> name = *name##_opened;                                                   \
  ShutdownAtEnd name##_closer {                                                                    \
    name                                                                                           \
  }

std::uint16_t forward(const std::shared_ptr<Tunnel>& tunnel, const std::string& host,
                      std::uint16_t port) {
  auto local = run(start_forward(tunnel, host, port));
  EXPECT_TRUE(local) << local.error().text();
  return local.value_or(0);
}

std::string forward_error(const std::shared_ptr<Tunnel>& tunnel, const std::string& host,
                          std::uint16_t port) {
  auto local = run(start_forward(tunnel, host, port));
  return local ? "forwarded" : local.error().text();
}

std::string echo_through(std::uint16_t local_port, const std::string& message) {
  auto client = Client::connect(local_port);
  if (!client || !client->send(message)) {
    return "cannot connect";
  }
  return client->receive(message.size());
}

TEST(Forward, CarriesBytesBothWaysAndIsReusedForItsTarget) {
  LANTERNIX_OPEN_TUNNEL(tunnel, shared_server().get());
  auto echo = LoopbackPeer::echo();
  std::uint16_t local = forward(tunnel, "127.0.0.1", echo.port());
  EXPECT_EQ(echo_through(local, "hello"), "hello");
  EXPECT_EQ(forward(tunnel, " [127.0.0.1] ", echo.port()), local) << "brackets and spaces go";
  std::uint16_t by_name = forward(tunnel, "localhost", echo.port());
  EXPECT_NE(by_name, local);
  EXPECT_EQ(forward(tunnel, "LocalHost", echo.port()), by_name) << "host names ignore case";
  EXPECT_EQ(echo_through(by_name, "by name"), "by name");

  // A client that has sent everything and shut its side still gets the whole answer.
  std::string payload;
  for (int i = 0; payload.size() < (1 << 20); ++i) {
    payload += "line " + std::to_string(i) + "\n";
  }
  auto client = Client::connect(local);
  ASSERT_TRUE(client);
  std::thread sender([&] {
    client->send(payload);
    client->shutdown_send();
  });
  std::string answer = client->receive_all();
  sender.join();
  EXPECT_EQ(answer.size(), payload.size());
  EXPECT_TRUE(answer == payload);
}

TEST(Forward, RefusalsAndShutdown) {
  LANTERNIX_OPEN_TUNNEL(tunnel, shared_server().get());
  for (std::string blank : {"  ", "[]"}) {
    EXPECT_EQ(forward_error(tunnel, blank, 5432), "SSH forwarding failed: no target host given");
  }
  EXPECT_EQ(forward_error(tunnel, "db", 0), "SSH forwarding failed: no target port given");

  const auto refusing = testing::refusing_port();
  const std::uint16_t nobody = refusing.port();
  auto channel = run(tunnel->open_channel("127.0.0.1", nobody, 40000));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().text(), "SSH forwarding failed: the SSH server could not connect to "
                                    "127.0.0.1:" +
                                        std::to_string(nobody));
  std::uint16_t refused = forward(tunnel, "127.0.0.1", nobody);
  auto client = Client::connect(refused);
  ASSERT_TRUE(client) << "the local side is accepted";
  EXPECT_TRUE(client->closed_by_peer()) << "and closed without data";

  auto echo = LoopbackPeer::echo();
  std::uint16_t local = forward(tunnel, "127.0.0.1", echo.port());
  run(tunnel->shutdown_tunnel());
  run(tunnel->shutdown_tunnel());
  EXPECT_EQ(forward_error(tunnel, "127.0.0.1", echo.port()),
            "SSH forwarding failed: the tunnel is closed");
  auto late = run(tunnel->open_channel("127.0.0.1", echo.port(), 40001));
  EXPECT_EQ(late ? "opened" : late.error().text(), "SSH forwarding failed: the tunnel is closed");
  bool still_listening = true;
  for (int i = 0; i < 100 && still_listening; ++i) {
    still_listening = Client::connect(local).has_value();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(still_listening) << "nothing listens on the old port";
}

TEST(Forward, ServerWithoutTcpForwardingSaysSo) {
  static harness::SharedServer<harness::SshServer> no_forwarding(
      harness::SshOptions{.tcp_forwarding = false});
  LANTERNIX_OPEN_TUNNEL(tunnel, no_forwarding.get());
  auto channel = run(tunnel->open_channel("127.0.0.1", 22, 40000));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().text(), "SSH forwarding failed: the SSH server does not allow TCP "
                                    "forwarding (AllowTcpForwarding)");
}

TEST(Forward, PsqlReachesPostgresThroughAForward) {
  if (auto missing = harness::PostgresServer::unavailable()) {
    LANTERNIX_SKIP_OR_FAIL(*missing);
  }
  harness::PostgresServer postgres;
  if (auto started = postgres.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  LANTERNIX_OPEN_TUNNEL(tunnel, shared_server().get());
  std::uint16_t local = forward(tunnel, "127.0.0.1", postgres.port());
  auto query = [&](std::uint16_t port) {
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                           " user=" + postgres.user() + " password=" + postgres.password() +
                           " dbname=postgres sslmode=disable connect_timeout=10";
    auto ran = harness::run_tool(
        {.program = "psql", .args = {"-X", "-A", "-t", "-d", conninfo, "-c", "SELECT 40 + 2"}});
    return ran ? ran->out + ran->err : ran.error();
  };
  EXPECT_EQ(query(local), "42\n");
  EXPECT_EQ(forward(tunnel, "127.0.0.1", postgres.port()), local) << "the second connection";
  EXPECT_EQ(query(local), "42\n");
}

TEST(Forward, ReconnectsWhenTheSessionStopsAnswering) {
  harness::SshServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto opened = run(open_tunnel(key_target(server)));
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<Tunnel> tunnel = *opened;
  ShutdownAtEnd closer{tunnel};
  auto echo = LoopbackPeer::echo();
  std::uint16_t local = forward(tunnel, "127.0.0.1", echo.port());
  ASSERT_EQ(echo_through(local, "before"), "before");

  ASSERT_GT(server.signal_sessions(SIGSTOP), 0u);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(echo_through(local, "after"), "after") << "through a new session";
  auto took = std::chrono::steady_clock::now() - started;
  // Five seconds without an answer to the channel, five more for the ping, then a new session.
  EXPECT_LT(took, 20s);
  EXPECT_EQ(echo_through(local, "again"), "again");
}

} // namespace
} // namespace lanternix::tunnel
