// Real PostgreSQL and MariaDB servers for the SQL run tests, clients over them without TLS, and
// a way to drive coroutines from a test body.
#pragma once

#include "base/async/task.hpp"
#include "engines/engine.hpp"
#include "engines/result.hpp"
#include "engines/sql/pool.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/required.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace lanternix::engines::test {

namespace detail {
// Any value, also one without a default (a lease), through a future.
template <typename T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> body) {
  co_return co_await std::move(body);
}
} // namespace detail

// Runs the coroutine to its end on `io`, with everything it left running on `io`.
template <typename T> T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
  auto future =
      boost::asio::co_spawn(io, detail::optional_of(std::move(body)), boost::asio::use_future);
  io.restart();
  io.run();
  return std::move(*future.get());
}
inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> body) {
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.restart();
  io.run();
  future.get();
}

// One server of each kind for the whole test binary; statements are logged so a test can tell
// what reached the server.
testing::PostgresServer* postgres();
testing::MariaDbServer* mariadb();

PgClient pg_client(const testing::PostgresServer& server);
MysqlClient mysql_client(const testing::MariaDbServer& server);

// A handle over a client made without connect, for the engine operations on handles.
std::shared_ptr<const Engine> engine_over(PgClient client);
std::shared_ptr<const Engine> engine_over(MysqlClient client);

// The first cell of the last result of a run that must succeed; null when there is none.
inline boost::json::value
first_cell_of_last(const EngineResult<std::vector<StatementResult>>& results) {
  EXPECT_TRUE(results) << (results ? "" : engine_error_text(results.error()));
  if (!results || results->empty() || results->back().rows.empty()) {
    return nullptr;
  }
  return results->back().rows.front().front();
}

// A count cell as a number; -1 for anything else.
inline std::int64_t int_of(const boost::json::value& value) {
  return value.is_int64()    ? value.get_int64()
         : value.is_uint64() ? static_cast<std::int64_t>(value.get_uint64())
                             : -1;
}

// Aborts the run half a second after it started and expects it to end cancelled.
template <typename T> void abort_while_running(boost::asio::io_context& io, base::Task<T>& task) {
  auto abort_later = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::use_awaitable);
    task.abort_handle().abort();
    auto outcome = co_await task.join();
    EXPECT_TRUE(std::holds_alternative<base::TaskCancelled>(outcome));
  };
  run_on(io, abort_later());
}

// Polls `done` for up to three seconds.
template <typename Check> bool eventually(Check done) {
  for (int i = 0; i < 60; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

} // namespace lanternix::engines::test

#define SQL_SERVER_OR_SKIP(server)                                                                 \
  LANTERNIX_REQUIRE_PROGRAM((server) != nullptr, "the database server cannot run here")
