/*
 * Turns saved connection parameters into a ready `RedisClient` with the server's version and
 * capability words. `redis_connect_engine` probes the peer, fills the shared settings, opens one
 * connection and asks for INFO; when that text names no version, `append_hello_info` adds lines in
 * the same "key:value" form. `redis_server_facts` then reads only the text, so both sources go
 * through one line scan. The connection that answered goes to the new client's pool last, once no
 * more commands are to be sent on it.
 */
#include "engines/redis/connect.hpp"

#include "base/text.hpp"
#include "engines/json_read.hpp"

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

// The trimmed value of the first line starting with `key`.
std::optional<std::string> info_value(std::string_view info, std::string_view key) {
  std::size_t pos = 0;
  // With `<=` a text that ends in a newline gives one last empty line, and `substr` at the very
  // end is still valid. After the last line `pos` is size + 1, which ends the loop.
  while (pos <= info.size()) {
    std::size_t lf = info.find('\n', pos);
    if (lf == std::string_view::npos) {
      lf = info.size();
    }
    std::string_view line = info.substr(pos, lf - pos);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with(key)) {
      return std::string(base::trim(line.substr(key.size())));
    }
    pos = lf + 1;
  }
  return std::nullopt;
}

} // namespace

void append_hello_info(std::string& info, const RespReply& hello) {
  if (hello.kind != RespKind::Array || hello.nil) {
    return;
  }
  bool valkey = false;
  // Keys and values alternate in the flat array. The `i + 1` bound drops a last key that has no
  // value.
  for (std::size_t i = 0; i + 1 < hello.elements.size(); i += 2) {
    auto key = resp_text(hello.elements[i]);
    auto value = resp_text(hello.elements[i + 1]);
    if (!key || !value) {
      continue;
    }
    if (*key == "server") {
      valkey = *value == "valkey";
    } else if (*key == "version") {
      // The newline comes first because `info` may not end in one, and `info_value` finds a key
      // only at the start of a line.
      info += "\nredis_version:" + *value;
      if (valkey) {
        info += "\nvalkey_version:" + *value;
      }
    } else if (*key == "mode") {
      info += "\nredis_mode:" + *value;
    }
  }
}

RedisServerFacts redis_server_facts(std::string_view info) {
  RedisServerFacts facts;
  if (auto version = info_value(info, "redis_version:")) {
    facts.version = *version;
  }
  std::tie(facts.major, facts.minor) = parse_version(facts.version);
  for (const char* word : {"structure", "explain", "routines", "triggers", "vector"}) {
    facts.caps[word] = false;
  }
  // Only an explicit "cluster" turns this off: without a mode line the empty optional differs from
  // "cluster" too, so the word is true.
  facts.caps["multi_db"] = info_value(info, "redis_mode:") != "cluster";
  facts.caps["transactions"] = true;
  facts.caps["memory_usage"] = facts.major >= 4;
  facts.caps["scan_type"] = facts.major >= 6;
  // Without a "valkey_version:" line the "valkey" word is left out of the map, not set to false.
  if (auto valkey = info_value(info, "valkey_version:")) {
    facts.caps["valkey"] = !valkey->empty();
  }
  return facts;
}

std::uint32_t redis_default_db(const ConnParams& params) {
  if (!params.database) {
    return 0;
  }
  return parse_u32_text(*params.database).value_or(0);
}

asio::awaitable<EngineResult<Connected<RedisClient>>>
redis_connect_engine(const ConnParams& params) {
  auto peer = co_await tls_probe(params, TlsWire::RedisPing);
  if (!peer) {
    co_return std::unexpected(peer.error());
  }
  auto settings = std::make_shared<RedisSettings>();
  settings->host = params.host;
  settings->user = params.user;
  settings->password = params.password;
  settings->timeout = connect_timeout(params);
  settings->port = params.port;
  // Without a TLS peer `settings->tls` stays empty, which makes `redis_connect` use plain TCP.
  if (*peer) {
    auto tls = tls_setup(params, *peer, false);
    if (!tls) {
      co_return std::unexpected(tls.error());
    }
    settings->tls = std::move(*tls);
  }

  auto conn = co_await redis_connect(*settings);
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  // The handshake commands get the connect time-out too, so a server that accepted the
  // connection but never answers cannot hold a connect for ever.
  const RespArgs info_server{"INFO", "server"};
  auto info_reply = co_await redis_timed_roundtrip(**conn, info_server, settings->timeout);
  if (!info_reply) {
    co_return std::unexpected(info_reply.error());
  }
  std::string info = resp_text(*info_reply).value_or("");
  if (info.find("redis_version:") == std::string::npos) {
    const RespArgs hello2{"HELLO", "2"};
    if (auto hello = co_await redis_timed_roundtrip(**conn, hello2, settings->timeout)) {
      // A reply that is not a filled array, such as an error from a server without HELLO, adds
      // nothing here, and the version then stays "unknown".
      append_hello_info(info, *hello);
    } else {
      // A HELLO that failed on the wire leaves a connection in an unknown state: open afresh.
      conn = co_await redis_connect(*settings);
      if (!conn) {
        co_return std::unexpected(conn.error());
      }
    }
  }
  RedisServerFacts facts = redis_server_facts(info);

  RedisClient client;
  client.settings = settings;
  client.major = facts.major;
  client.default_db = redis_default_db(params);
  client.memory_usage = facts.major >= 4;
  client.scan_type = facts.major >= 6;
  // No permit was taken for this connection, as it came straight from `redis_connect`, so it is
  // put on the idle list without a `release`. Going through `return_redis_conn` would add a permit
  // the pool never gave out.
  client.pool->put_idle(std::move(*conn));
  co_return Connected<RedisClient>{std::move(client), std::move(facts.version),
                                   tls_info(*peer),   std::move(facts.caps),
                                   facts.major,       facts.minor};
}

} // namespace lanternix::engines
