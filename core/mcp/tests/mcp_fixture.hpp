// A core whose MCP server tests reach over loopback: the runtime file kept in the test's folder,
// a free port for the user-facing server, and both servers stopped before the core goes.
#pragma once

#include "core/mcp/lifecycle.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/harness/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

namespace lanternix::core::test {

template <typename Base> struct McpServerFixture : Base {
  McpServerFixture() {
    runtime = this->dir.path() / "run" / "runtime.json";
    setenv("LANTERNIX_ALLOW_ENV", "1", 1);
    setenv("LANTERNIX_RUNTIME_FILE", runtime.c_str(), 1);
    port = lanternix::testing::pick_free_port().value();
  }
  ~McpServerFixture() override {
    if (this->core) {
      boost::asio::co_spawn(this->pool, stop_mcp_servers(this->core), boost::asio::use_future)
          .get();
    }
    unsetenv("LANTERNIX_RUNTIME_FILE");
    unsetenv("LANTERNIX_ALLOW_ENV");
  }

  std::filesystem::path runtime;
  std::uint16_t port = 0;
};

} // namespace lanternix::core::test
