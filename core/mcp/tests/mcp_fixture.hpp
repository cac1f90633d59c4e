// A core whose MCP server tests reach over loopback: the runtime file kept in the test's folder,
// the core's own stored port for the user-facing server; both servers stop with the core.
#pragma once

#include "core/mcp/lifecycle.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/harness/loopback.hpp"

#include <cstdlib>
#include <filesystem>

namespace lanternix::core::test {

template <typename Base> struct McpServerFixture : Base {
  McpServerFixture() {
    runtime = this->dir.path() / "run" / "runtime.json";
    setenv("LANTERNIX_ALLOW_ENV", "1", 1);
    setenv("LANTERNIX_RUNTIME_FILE", runtime.c_str(), 1);
    port = this->mcp_lease.port();
  }
  // The servers stop with the core, in the base fixture's end.
  ~McpServerFixture() override {
    unsetenv("LANTERNIX_RUNTIME_FILE");
    unsetenv("LANTERNIX_ALLOW_ENV");
  }

  std::filesystem::path runtime;
  std::uint16_t port = 0;
};

} // namespace lanternix::core::test
