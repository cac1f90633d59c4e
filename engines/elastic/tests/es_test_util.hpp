// Shared by the Elasticsearch engine's tests: running a coroutine to its end, and connection
// parameters and clients for a stand-in.
#pragma once

#include "engines/elastic/connect.hpp"
#include "engines/tests/engine_runtime.hpp"
#include "testing/peers/elastic/es_standin.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines::es_test {

using test::run;

inline ConnParams params_for(const testing::EsStandIn& peer) {
  ConnParams params;
  params.kind = EngineKind::Elastic;
  params.host = "127.0.0.1";
  params.port = peer.port();
  params.tls_mode = TlsMode::Disable;
  params.timeout_ms = 3000;
  params.options = boost::json::object{};
  return params;
}

inline EngineResult<Connected<EsClient>> connect_now(const ConnParams& params) {
  return run(es_connect(params));
}

// A client of a plain-text stand-in without credentials; fails the test when connect fails.
inline EsClient client_for(const testing::EsStandIn& peer) {
  auto connected = connect_now(params_for(peer));
  EXPECT_TRUE(connected.has_value()) << (connected ? "" : engine_error_text(connected.error()));
  return connected ? connected->client : EsClient{};
}

inline std::string error_text(const EngineError& error) {
  return engine_error_text(error);
}

} // namespace lanternix::engines::es_test
