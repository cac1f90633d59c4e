// Shared by the Redis engine's tests: running a coroutine to its end, and clients on a
// stand-in or a real server.
#pragma once

#include "engines/redis/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace lanternix::engines::redis_test {

// One runtime for the whole test binary, never torn down: clients made in one call keep
// sockets of it for later calls. Held through a static pointer, so it stays reachable.
struct TestRuntime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

  TestRuntime() {
    for (int i = 0; i < 2; ++i) {
      std::thread([this] { io.run(); }).detach();
    }
  }
};

inline boost::asio::io_context& test_io() {
  static TestRuntime* runtime = new TestRuntime;
  return runtime->io;
}

template <typename T> T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(test_io(), std::move(task), boost::asio::use_future).get();
}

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
