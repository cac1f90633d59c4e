// Shared by the Redis engine's tests: running a coroutine to its end, and clients on a
// stand-in or a real server.
#pragma once

#include "engines/redis/connect.hpp"
#include "engines/tests/engine_runtime.hpp"

namespace lanternix::engines::redis_test {

using test::run;

inline ConnParams loopback_params(std::uint16_t port) {
  ConnParams params;
  params.host = "127.0.0.1";
  params.port = port;
  params.kind = EngineKind::Redis;
  params.tls_mode = TlsMode::Disable;
  params.timeout_ms = 5000;
  return params;
}

inline EngineResult<Connected<RedisClient>> connect_now(const ConnParams& params) {
  return run(redis_connect_engine(params));
}

} // namespace lanternix::engines::redis_test
