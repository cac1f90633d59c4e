// The engine handle and `connect`, the entry point that turns one saved connection's parameters
// into a live, shareable handle.
//
// `connect` probes TLS before any credential leaves, opens the kind's client, asks the server
// for its version and answers an immutable `Engine`: the client with its pools, the version
// text and numbers, the TLS report and the capability words. The handle is shared by every
// request and background task that uses the connection; dropping the last reference closes its
// pools. Every other engine operation takes it.
#pragma once

#include "engines/elastic/client.hpp"
#include "engines/engine_parts.hpp"
#include "engines/mongo/client.hpp"
#include "engines/redis/client.hpp"
#include "engines/sql/mysql_connect.hpp"
#include "engines/sql/postgres_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace lanternix::engines {

// Handle

// One client per engine kind, in the order of `EngineKind` as the kinds arrive.
using EngineClient = std::variant<MysqlClient, PgClient, RedisClient, MongoClient, EsClient>;

struct Engine {
  EngineClient client;
  std::string version; // the server's version text as probed
  TlsInfo tls;
  Caps caps;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  EngineKind kind = EngineKind::Postgres;
};

// Connecting

// A new handle, or the first error of the probe, the driver or the server probe; nothing that
// was opened on the way survives a failure.
boost::asio::awaitable<EngineResult<std::shared_ptr<const Engine>>>
connect(const ConnParams& params);

// Texts

// {word: flag, ...} in word order.
boost::json::object caps_json(const Caps& caps);

} // namespace lanternix::engines
