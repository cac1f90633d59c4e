// The connection settings of the engine tests for the MongoDB stand-in: plain text on loopback,
// the "shop" database, a short connect time-out.
#pragma once

#include "engines/engine_params.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"

#include <boost/json/object.hpp>

namespace lanternix::engines::test {

inline ConnParams mongo_standin_params(const testing::MongoStandIn& peer) {
  ConnParams params;
  params.kind = EngineKind::Mongo;
  params.host = "127.0.0.1";
  params.port = peer.port();
  params.tls_mode = TlsMode::Disable;
  params.timeout_ms = 3000;
  params.database = "shop";
  params.options = boost::json::object{};
  return params;
}

} // namespace lanternix::engines::test
