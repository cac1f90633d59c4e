// The runtime the engine tests drive their coroutines on: one for the whole test binary, never
// torn down, because a handle's connections belong to the runtime they were opened on and a
// handle made in one call is used by the next. Held through a static pointer, so it stays
// reachable for leak checkers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace lanternix::engines::test {

struct EngineRuntime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

  EngineRuntime() {
    for (int i = 0; i < 2; ++i) {
      std::thread([this] { io.run(); }).detach();
    }
  }
};

inline boost::asio::io_context& engine_io() {
  static EngineRuntime* runtime = new EngineRuntime;
  return runtime->io;
}

// Runs the coroutine on the shared runtime and waits for its answer.
template <typename T> T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(engine_io(), std::move(task), boost::asio::use_future).get();
}

} // namespace lanternix::engines::test
