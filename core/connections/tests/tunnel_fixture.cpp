/*
 * Gives tunnel tests real saved tunnels and a view of what the pool does with them. Requests go
 * through the dispatcher, while a hook placed in the pool records the parameters of engine opens
 * before it connects or fails on purpose. Tests save a tunnel, trust its host key, begin recording
 * and then compare the recorded opens and the sink's tunnel events. The recordings are shared with
 * the workers, so a mutex guards them.
 */
#include "core/connections/tests/tunnel_fixture.hpp"

#include "base/files.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "engines/engine.hpp"
#include "testing/harness/test_server.hpp"
#include "tunnel/tunnel.hpp"

namespace lanternix::core::test {

namespace harness = lanternix::testing;
namespace json = boost::json;

harness::SshServer* ssh_server() {
  static harness::SharedServer<harness::SshServer> server;
  return harness::server_for_test(server);
}

TunnelFixture::~TunnelFixture() {
  if (!core) {
    return;
  }
  // The predicate accepts every key, so the map is emptied and this loop owns the tunnels. Waiting
  // for each shutdown keeps the workers alive until it has finished.
  for (auto& [key, tunnel] : core->pool.tunnels.take_where([](std::string_view) { return true; })) {
    boost::asio::co_spawn(pool, tunnel->shutdown_tunnel(), boost::asio::use_future).get();
  }
}

std::string TunnelFixture::save_tunnel(const harness::SshServer& server,
                                       const std::string& fields) {
  if (env_id.empty()) {
    env_id = std::string(ok("env.save", R"({"env":{"name":"dev"}})").at("id").as_string());
  }
  json::object tunnel{{"envId", env_id},
                      {"name", "jump"},
                      {"host", "127.0.0.1"},
                      {"port", server.port()},
                      {"user", server.user()}};
  json::object secrets;
  // An empty password means that the server takes its client key instead, so the method and the
  // secret are chosen together.
  if (server.password().empty()) {
    tunnel["auth"] = "key";
    secrets["privateKey"] = base::read_file(server.client_key()).value_or("");
  } else {
    tunnel["auth"] = "password";
    secrets["password"] = server.password();
  }
  if (!fields.empty()) {
    json::value extra = json::parse("{" + fields + "}");
    for (auto& [name, value] : extra.as_object()) {
      // Assigning by name replaces a default or adds a new member, so `fields` wins over
      // everything set above.
      tunnel[name] = value;
    }
  }
  json::object params;
  params["tunnel"] = std::move(tunnel);
  params["secrets"] = std::move(secrets);
  json::value saved = ok("tunnel.save", base::to_json_text(params));
  return saved.is_object() ? std::string(saved.at("id").as_string()) : std::string();
}

void TunnelFixture::trust(const std::string& tunnel_id, const std::string& fingerprint) {
  ok("tunnel.trustHostKey", R"({"tunnelId":)" + json_quoted(tunnel_id) + R"(,"fingerprint":)" +
                                json_quoted(fingerprint) + "}");
}

void TunnelFixture::record_opens(bool stand_in) {
  core->pool.open_engine = [this, stand_in](const engines::ConnParams& params)
      -> boost::asio::awaitable<engines::EngineResult<EngineHandle>> {
    {
      // The lock ends with this block, before the connect suspends: the coroutine might resume on
      // another thread, and a mutex must be released by the thread that took it.
      std::lock_guard lock(opens_mutex_);
      opens_.push_back(params);
    }
    if (stand_in) {
      co_return std::unexpected(engines::connect_error("no server here"));
    }
    co_return co_await engines::connect(params);
  };
}

std::vector<engines::ConnParams> TunnelFixture::opens_seen() const {
  // Returns a copy made under the lock, so a test can read it while opens are still being
  // recorded.
  std::lock_guard lock(opens_mutex_);
  return opens_;
}

std::vector<std::string> TunnelFixture::tunnel_events() const {
  std::vector<std::string> events;
  for (const std::string& line : sink->seen()) {
    if (line.starts_with("tunnel ")) {
      events.push_back(line);
    }
  }
  return events;
}

} // namespace lanternix::core::test
