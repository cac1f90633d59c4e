// Pooled connections through SSH tunnels, against a real sshd and PostgreSQL: a statement runs
// through the local forward, a second connection to the same server shares it, the tunnel's live
// state follows connect and close, MongoDB goes through the SOCKS5 front end only for SRV names,
// an untrusted host key stops the open, and a close wins over an open in flight.
#include "core/connections/tests/tunnel_fixture.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "engines/run.hpp"
#include "tunnel/tunnel.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

using TunnelRoute = test::TunnelFixture;

std::string conn_id_param(const std::string& id) {
  return R"({"connId":")" + id + R"("})";
}

std::string tunnel_id_param(const std::string& id) {
  return R"({"tunnelId":")" + id + R"("})";
}

// A PostgreSQL connection to the server, as seen from the SSH host, through the tunnel.
std::string pg_fields(const lanternix::testing::PostgresServer& server, const std::string& name,
                      const std::string& tunnel_id) {
  // The user is encoded as JSON text, so special characters in it survive; the name and the tunnel
  // id go in as they are and must not need escaping.
  return R"("name":")" + name + R"(","kind":"postgres","host":"127.0.0.1","port":)" +
         std::to_string(server.port()) + R"(,"readUser":)" +
         to_json_text(json::value(server.user())) + R"(,"tunnelId":")" + tunnel_id + R"(")";
}

std::string pg_secrets(const lanternix::testing::PostgresServer& server) {
  return R"("readPassword":)" + to_json_text(json::value(server.password()));
}

// Opens two saved connections to one server through one tunnel. The recorded parameters show where
// the engine really connects: to a local port other than the server's, and to the same one both
// times.
TEST_F(TunnelRoute, PostgresRunsThroughTheForwardThatASecondConnectionShares) {
  auto* ssh = test::ssh_server();
  SSH_SERVER_OR_SKIP(ssh);
  auto* pg = test::postgres();
  CONN_SERVER_OR_SKIP(pg);
  std::string tunnel_id = save_tunnel(*ssh);
  // Has to come before the first open, which would otherwise stop at the unknown host key.
  trust(tunnel_id, ssh->host_key_fingerprint());
  std::string first = save_conn(pg_fields(*pg, "pg", tunnel_id), pg_secrets(*pg));
  std::string second = save_conn(pg_fields(*pg, "pg again", tunnel_id), pg_secrets(*pg));
  record_opens();

  json::value opened = ok("conn.open", conn_id_param(first));
  EXPECT_EQ(opened.at("info").at("viaTunnel"), "jump");
  // Takes the handle that conn.open left in the pool. That is why two recorded opens are expected
  // below, one per connection, although three requests are made.
  auto handle = pooled(first, std::nullopt, false);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_EQ(handle->tunnel_name, "jump");
  // Runs a real statement, since a successful open alone would not show that results come back
  // through the forward.
  auto results =
      boost::asio::co_spawn(pool,
                            lanternix::engines::run_statements(
                                handle->engine, "", "SELECT 41 + 1 AS answer",
                                lanternix::engines::RunOptions{}, lanternix::engines::AutoLimit{}),
                            boost::asio::use_future)
          .get();
  ASSERT_TRUE(results.has_value()) << lanternix::engines::engine_error_text(results.error());
  EXPECT_EQ(to_json_text(results->at(0).rows.at(0).at(0)), "42");

  ASSERT_TRUE(pooled(second, std::nullopt, false).has_value());
  auto seen = opens_seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& params : seen) {
    EXPECT_EQ(params.host, "127.0.0.1");
    EXPECT_EQ(params.tls_name, "127.0.0.1");
    // Host and TLS name equal the saved host in this test, so the port is what proves that the
    // forward was used.
    EXPECT_NE(params.port, pg->port());
    EXPECT_FALSE(params.socks);
  }
  EXPECT_EQ(seen[0].port, seen[1].port) << "the second connection reuses the forward";
  EXPECT_EQ(to_json_text(ok("conn.live", "{}").at("tunnels")),
            R"({")" + tunnel_id + R"(":{"state":"open","error":null}})");
}

// Drives the tunnel by its own requests and checks the events after each step. Reconnecting an
// open tunnel is a close followed by a connect, and the connections that ran through it are closed
// too.
TEST_F(TunnelRoute, ConnectAndCloseFollowTheTunnelsLiveState) {
  auto* ssh = test::ssh_server();
  SSH_SERVER_OR_SKIP(ssh);
  auto* pg = test::postgres();
  CONN_SERVER_OR_SKIP(pg);
  std::string tunnel_id = save_tunnel(*ssh);
  trust(tunnel_id, ssh->host_key_fingerprint());
  std::string conn = save_conn(pg_fields(*pg, "pg", tunnel_id), pg_secrets(*pg));
  // Stops inside the "state" value, so that each expected event appends its state and the rest of
  // the object.
  const std::string prefix = R"(tunnel {"tunnelId":")" + tunnel_id + R"(","state":")";

  EXPECT_EQ(to_json_text(ok("tunnel.connect", tunnel_id_param(tunnel_id))), "{}");
  EXPECT_EQ(tunnel_events(), (std::vector<std::string>{prefix + R"(connecting","error":null})",
                                                       prefix + R"(open","error":null})"}));
  ok("conn.open", conn_id_param(conn));
  // Connecting again starts from scratch: the connections through the tunnel close with it.
  EXPECT_EQ(to_json_text(ok("tunnel.connect", tunnel_id_param(tunnel_id))), "{}");
  auto events = tunnel_events();
  // Two events from the first connect and three from the second. Opening the connection in between
  // added none, because it used the tunnel that was already open. The size must hold before the
  // range below skips the first two.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
            (std::vector<std::string>{prefix + R"(closed","error":null})",
                                      prefix + R"(connecting","error":null})",
                                      prefix + R"(open","error":null})"}));
  EXPECT_EQ(conn_events().back(),
            R"(conn {"connId":")" + conn + R"(","state":"closed","error":null})");
  // The connection reopens through the new tunnel.
  ok("conn.open", conn_id_param(conn));

  EXPECT_EQ(to_json_text(ok("tunnel.close", tunnel_id_param(tunnel_id))), "{}");
  EXPECT_EQ(tunnel_events().back(), prefix + R"(closed","error":null})");
  // The connection through the tunnel is gone as well, although just the tunnel was closed.
  EXPECT_EQ(to_json_text(ok("conn.live", "{}")), R"({"conns":{},"tunnels":{}})");
  EXPECT_EQ(core->pool.tunnels.find(tunnel_key(tunnel_id, "personal")), nullptr);
  // Closing what is not open says nothing.
  const std::size_t seen = sink->seen().size();
  EXPECT_EQ(to_json_text(ok("tunnel.close", tunnel_id_param(tunnel_id))), "{}");
  // Counts events of all kinds, so a stray connection event would be noticed too.
  EXPECT_EQ(sink->seen().size(), seen);
}

// Saves the same host twice, with "srv" once as the boolean true and once as the text "true". Just
// the boolean selects the SOCKS5 front end; the text is treated as an ordinary host and gets a
// forward. The recorded parameters show what the engine would have been given.
TEST_F(TunnelRoute, MongoUsesTheSocksFrontEndOnlyForSrvNames) {
  auto* ssh = test::ssh_server();
  SSH_SERVER_OR_SKIP(ssh);
  std::string tunnel_id = save_tunnel(*ssh);
  trust(tunnel_id, ssh->host_key_fingerprint());
  auto mongo = [&](const std::string& name, const std::string& options) {
    return save_conn(R"("name":")" + name +
                         R"(","kind":"mongo","host":"db.example.internal","port":27017,)"
                         R"("tunnelId":")" +
                         tunnel_id + R"(","options":)" + options,
                     "");
  };
  std::string srv = mongo("srv", R"({"srv":true})");
  std::string srv_text = mongo("srv text", R"({"srv":"true","directConnection":false})");
  // The opens fail on purpose after recording, so the host need not exist and no MongoDB server is
  // needed.
  record_opens(true);

  EXPECT_EQ(failure("conn.open", conn_id_param(srv)).message, "no server here");
  EXPECT_EQ(failure("conn.open", conn_id_param(srv_text)).message, "no server here");
  auto seen = opens_seen();
  // The two opens ran one after the other, so index 0 is the SRV connection and index 1 the one
  // with the text.
  ASSERT_EQ(seen.size(), 2u);

  const auto& proxied = seen[0];
  // Host and port stay as saved, because names are resolved behind the proxy. As the host was not
  // replaced, no separate TLS name is needed.
  EXPECT_EQ(proxied.host, "db.example.internal");
  EXPECT_EQ(proxied.port, 27017);
  EXPECT_FALSE(proxied.tls_name);
  ASSERT_TRUE(proxied.socks);
  EXPECT_EQ(proxied.socks->host, "127.0.0.1");
  EXPECT_NE(proxied.socks->port, 0);
  // The front end asks for a user of 16 and a password of 32 characters, which reach the engine
  // along with its address.
  EXPECT_EQ(proxied.socks->user.size(), 16u);
  EXPECT_EQ(proxied.socks->password.size(), 32u);
  EXPECT_EQ(to_json_text(proxied.options), R"({"srv":true})");

  const auto& forwarded = seen[1];
  EXPECT_EQ(forwarded.host, "127.0.0.1");
  // The engine now connects to a local address, so the saved host has to travel separately for the
  // certificate check.
  EXPECT_EQ(forwarded.tls_name, "db.example.internal");
  EXPECT_NE(forwarded.port, 27017);
  EXPECT_FALSE(forwarded.socks);
  // The saved false became true. A MongoDB driver that connects directly stays with the address it
  // was given; otherwise it would look up the other members of a replica set, whose addresses the
  // forward does not cover.
  EXPECT_EQ(to_json_text(forwarded.options), R"({"srv":"true","directConnection":true})");
}

// Leaves out the trust step. The open must end at the tunnel, before an engine is asked to
// connect, and the failure must show in the live state of both the tunnel and the connection.
TEST_F(TunnelRoute, AnUntrustedHostKeyStopsTheOpen) {
  auto* ssh = test::ssh_server();
  SSH_SERVER_OR_SKIP(ssh);
  std::string tunnel_id = save_tunnel(*ssh);
  std::string conn = save_conn(R"("name":"pg","kind":"postgres","host":"127.0.0.1","port":5432,)"
                               R"("tunnelId":")" +
                                   tunnel_id + R"(")",
                               "");
  // Recording starts before the request, so the empty list below proves that no engine open was
  // tried.
  record_opens(true);

  RpcError error = failure("conn.open", conn_id_param(conn));
  EXPECT_EQ(error.code, "hostkey_unknown");
  EXPECT_TRUE(opens_seen().empty());
  json::value live = ok("conn.live", "{}");
  EXPECT_EQ(live.at("tunnels").at(tunnel_id).at("state"), "error");
  // The live state carries the fingerprint that the server presented, so a client can offer it for
  // confirmation without another attempt.
  EXPECT_EQ(live.at("tunnels").at(tunnel_id).at("error").at("data").at("fingerprint"),
            ssh->host_key_fingerprint().c_str());
  EXPECT_EQ(live.at("conns").at(conn).at("error").at("code"), "hostkey_unknown");
  EXPECT_EQ(core->pool.tunnels.find(tunnel_key(tunnel_id, "personal")), nullptr);
}

// Holds a tunnel open inside its hook while a close arrives, then lets it go on. The caller gets
// its success, but the new tunnel must not enter the map, and "closed" stays the last event.
TEST_F(TunnelRoute, ACloseWinsOverATunnelOpenInFlight) {
  auto* ssh = test::ssh_server();
  SSH_SERVER_OR_SKIP(ssh);
  std::string tunnel_id = save_tunnel(*ssh);
  trust(tunnel_id, ssh->host_key_fingerprint());
  std::promise<void> entered;
  std::atomic<bool> once{false};
  std::atomic<bool> release{false};
  // The target is taken by value, so it stays valid in the coroutine while the pause suspends it
  // and can be moved on afterwards.
  core->pool.open_tunnel = [&](lanternix::tunnel::SshTarget target)
      -> boost::asio::awaitable<std::expected<TunnelHandle, lanternix::tunnel::TunnelError>> {
    if (!once.exchange(true)) {
      entered.set_value();
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // Checks for release every 5 ms and gives up after 2000 rounds, about ten seconds, so a failed
    // test cannot hold the open for ever.
    for (int i = 0; i < 2000 && !release; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await lanternix::tunnel::open_tunnel(std::move(target));
  };
  const std::string key = tunnel_key(tunnel_id, "personal");
  auto opening = start("tunnel.connect", tunnel_id_param(tunnel_id));
  // Makes sure that the open is under way; a close sent earlier would find nothing to overtake.
  entered.get_future().wait();
  ok("tunnel.close", tunnel_id_param(tunnel_id));
  // Set after the close has been answered, which fixes the order: close first, then the end of the
  // open.
  release = true;
  EXPECT_TRUE(opening.get().has_value()); // the request that opened is still served
  // The tunnel signed in with what was read before the close is not kept.
  EXPECT_EQ(core->pool.tunnels.find(key), nullptr);
  EXPECT_EQ(tunnel_events().back(),
            R"(tunnel {"tunnelId":")" + tunnel_id + R"(","state":"closed","error":null})");

  // A close of another tunnel does not keep this one's open out of the map.
  ok("tunnel.close", tunnel_id_param("another"));
  // The hook no longer pauses, as release stays true. Finding the tunnel in the map afterwards
  // shows that its own earlier close does not keep out a new connect either.
  ok("tunnel.connect", tunnel_id_param(tunnel_id));
  EXPECT_NE(core->pool.tunnels.find(key), nullptr);
}

} // namespace
