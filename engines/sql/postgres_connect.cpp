/*
 * Turns connect parameters into a PostgreSQL client that has already reached its server once. The
 * TLS probe comes first, because its outcome picks the sslmode and whether a certificate verifier
 * is built. The finished client then opens a connection through its own read-write pool and sends
 * one query. That row is read into version numbers and the vector flag, which end up in the
 * returned capabilities. The first step that fails ends the connect with its error.
 */
#include "engines/sql/postgres_connect.hpp"

#include "engines/json_read.hpp"

namespace lanternix::engines {

namespace asio = boost::asio;

// `pg_pool` overwrites "dbname" for each pool it makes, so the value here matters only until then;
// the other keywords reach every connection as set.
PgConnectOptions pg_connect_options(const ConnParams& params, const std::optional<TlsPeer>& peer,
                                    std::string_view database) {
  PgConnectOptions options = {
      {"host", params.host},
      {"port", std::to_string(params.port)},
      {"user", non_empty(params.user).value_or("postgres")},
      {"dbname", std::string(database)},
      {"application_name", "Lanternix"},
      // With a peer, TLS or nothing; without one the probe saw no TLS on the server.
      {"sslmode", peer ? "require" : "disable"},
      // GSS encryption would replace the TLS the probe vouched for.
      {"gssencmode", "disable"},
  };
  if (auto password = non_empty(params.password)) {
    options.emplace_back("password", *password);
  }
  return options;
}

// Reads the columns by position, so it must keep the order of `pg_probe_query`: text, number,
// vector. A null or short row is allowed and leaves the missing facts empty, 0 or false.
PgServerFacts pg_server_facts(const Row* row) {
  PgServerFacts facts;
  std::string text;
  if (row != nullptr && !row->empty()) {
    text = json_text((*row)[0]).value_or("");
  }
  std::uint64_t number = 0;
  if (row != nullptr && row->size() >= 2) {
    number = json_u64((*row)[1]).value_or(0);
  }
  // From version 10 on the number is major * 10000 + minor: 160004 gives 16 and 4. Older servers
  // count differently (9.6.24 is 90624), so they, and a missing number, take both parts from the
  // text.
  if (number >= 100000) {
    facts.major = static_cast<std::uint32_t>(number / 10000);
    facts.minor = static_cast<std::uint32_t>(number % 100);
  } else {
    std::tie(facts.major, facts.minor) = parse_version(text);
  }
  // Drops a packager's suffix: "16.4 (Debian 16.4-1)" becomes "16.4". Without a space `find` gives
  // npos and the whole text stays.
  facts.version = text.substr(0, text.find(' '));
  facts.vector = row != nullptr && row->size() >= 3 && truthy((*row)[2]);
  return facts;
}

Caps pg_caps(bool vector) {
  return {{"explain", true},      {"multi_db", true}, {"routines", true}, {"structure", true},
          {"transactions", true}, {"triggers", true}, {"vector", vector}};
}

asio::awaitable<EngineResult<Connected<PgClient>>> pg_connect(const ConnParams& params) {
  auto peer = co_await tls_probe(params, TlsWire::SslRequest);
  if (!peer) {
    co_return std::unexpected(peer.error());
  }
  const std::string database = non_empty(params.database).value_or("postgres");

  PgClient client;
  client.options = pg_connect_options(params, *peer, database);
  client.default_database = database;
  client.pool_settings = pool_options(params);
  // Must come before the first `pg_pool` call: a pool copies the options and the verifier when it
  // is made, so one set later would not reach that pool's connections.
  if (*peer) {
    auto verifier = strict_verifier(params, *peer);
    if (!verifier) {
      co_return std::unexpected(verifier.error());
    }
    client.verifier = std::make_shared<const StrictVerifier>(std::move(*verifier));
  }

  // The pool's acquire time-out is the connect time-out, and a new connection opens within it.
  auto pooled = co_await pg_pool(client, "", false)->acquire();
  if (!pooled) {
    co_return std::unexpected(sql_engine_error(pooled.error()));
  }
  auto rows = co_await pooled->connection().fetch(pg_probe_query);
  if (!rows) {
    co_return std::unexpected(sql_engine_error(rows.error()));
  }
  // The pool stays in the client's map, so a later read-write lease on the same database can reuse
  // this connection.
  pooled->give_back();

  const Row* row = nullptr;
  if (!rows->empty() && !rows->front().rows.empty()) {
    row = &rows->front().rows.front();
  }
  const PgServerFacts facts = pg_server_facts(row);
  co_return Connected<PgClient>{std::move(client),     facts.version, tls_info(*peer),
                                pg_caps(facts.vector), facts.major,   facts.minor};
}

} // namespace lanternix::engines
