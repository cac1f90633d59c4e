/*
 * Takes connection parameters to a client with two pools and a tested dialect. The TLS probe comes
 * first because its leaf certificate decides the driver options, and both pools are built from
 * that one set of options, so they share the pinned certificate and the judge of the server. One
 * lease from `client.pool` then asks for the version, and the dialect read from that text is
 * tested with a second query on the same lease. A failed probe, lease or version query ends the
 * connect with its error; a failed dialect query only leaves its answer empty.
 */
#include "engines/sql/mysql_connect.hpp"

#include "engines/json_read.hpp"
#include "engines/sql/reading_probe.hpp"

#include <algorithm>
#include <mysql.h>
#include <openssl/evp.h>

namespace lanternix::engines {

namespace asio = boost::asio;

std::string sha1_fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, and a zero half still gets its digit: 0x0A is written `0a`, so each byte
    // takes two characters.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

MysqlConnectOptions mysql_connect_options(const ConnParams& params, const DerCert& leaf) {
  MysqlConnectOptions options;
  options.host = params.host;
  options.port = params.port;
  options.user = non_empty(params.user).value_or("root");
  options.password = non_empty(params.password);
  options.database = non_empty(params.database);
  options.charset = "utf8mb4";
  if (!leaf.empty()) {
    // The fingerprint is captured by value: the hook runs for connections opened long after this
    // function returned, when `leaf`, a reference, may be gone.
    options.configure =
        [fingerprint = sha1_fingerprint(leaf)](st_mysql* mysql) -> std::optional<std::string> {
      const my_bool enforce = 1;
      const my_bool verify_chain = 0; // the fingerprint stands for the chain the probe checked
      if (mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &enforce) != 0 ||
          mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_chain) != 0 ||
          mysql_optionsv(mysql, MARIADB_OPT_TLS_PEER_FP, fingerprint.c_str()) != 0) {
        return std::string("TLS options refused by the client library");
      }
      return std::nullopt;
    };
  }
  return options;
}

Caps mysql_caps(std::string_view version, std::uint32_t major) {
  std::string lower(version);
  // Lower-cased so that `MariaDB` in the version text matches; the `unsigned char` parameter keeps
  // bytes above 0x7F from reaching `tolower` as negative values, which is undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {{"explain", true},   {"mariadb", lower.find("mariadb") != std::string::npos},
          {"multi_db", true},  {"routines", true},
          {"structure", true}, {"transactions", true},
          {"triggers", true},  {"vector", major >= 9}};
}

asio::awaitable<EngineResult<Connected<MysqlClient>>> mysql_connect(const ConnParams& params) {
  auto probed = co_await tls_probe_leaf(params, TlsWire::MysqlHandshake);
  if (!probed) {
    co_return std::unexpected(probed.error());
  }
  MysqlConnectOptions options = mysql_connect_options(params, probed->leaf);
  // Every connection of both pools must reach the server the reading below is taken from.
  options.accept = [server = std::make_shared<ReadingServer>()](st_mysql* mysql) {
    // The pointer is shared by every copy of the options, so the connections of both pools are
    // judged by one object.
    return server->judge(mysql_get_server_info(mysql));
  };
  const PoolSettings settings = pool_options(params);

  MysqlClient client;
  client.database = non_empty(params.database);
  client.pool = mysql_pool(options, settings, false);
  client.read_only_pool = mysql_pool(options, settings, true);

  // The pool's acquire time-out is the connect time-out, and a new connection opens within it.
  auto pooled = co_await client.pool->acquire();
  if (!pooled) {
    co_return std::unexpected(sql_engine_error(pooled.error()));
  }
  auto rows = co_await pooled->connection().fetch(mysql_probe_query);
  if (!rows) {
    co_return std::unexpected(sql_engine_error(rows.error()));
  }
  std::string version;
  // Each level is tested before its `front()`, which is undefined on an empty vector. Without a
  // result set, row or cell the version stays empty.
  if (!rows->empty() && !rows->front().rows.empty() && !rows->front().rows.front().empty()) {
    version = json_text(rows->front().rows.front().front()).value_or("");
  }
  // The banner names a reading; the server's answer to the probe confirms it or not.
  const SqlDialect banner = mysql_dialect_of(version);
  std::optional<std::int64_t> answer;
  if (banner.known()) {
    auto probe = co_await pooled->connection().fetch(reading_probe(banner));
    // A failed or empty probe is no error here: `answer` stays empty and `checked_dialect` decides
    // what the banner is then worth.
    if (probe && !probe->empty() && !probe->front().rows.empty() &&
        !probe->front().rows.front().empty()) {
      if (const auto sum = json_u64(probe->front().rows.front().front()))
        answer = static_cast<std::int64_t>(*sum);
    }
  }
  pooled->give_back();
  const auto [major, minor] = parse_version(version);
  client.dialect = checked_dialect(banner, answer);
  co_return Connected<MysqlClient>{std::move(client),          version, tls_info(probed->peer),
                                   mysql_caps(version, major), major,   minor};
}

} // namespace lanternix::engines
