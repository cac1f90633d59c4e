// The core the whole-core benchmarks prepare before the core host program serves it
// (bench/core_host.hpp): opened in a temporary folder on workers of its own, with a team
// workspace "bench" active whose row cap admits the whole table (a personal workspace is fixed
// at 10,000 rows, which would cut every large result short of what the plain client reads), audit
// off, and one environment "env" the member may write in. Connections are added to that
// environment ("env/{name}"), shared with the team for reading, as a team's connections are: the
// AI callers of a team workspace (MCP, lanx) see no unshared one. Once prepared, the core is
// closed and the folder handed to the host. Every failure of the set-up ends the program with a
// message: a benchmark without its set-up has nothing to measure.
#pragma once

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/workspaces/bodies.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::bench {

// A core in `folder` with the event sink and desktop that do nothing, the vault in a file and the
// environment's overrides allowed.
std::shared_ptr<core::Core> open_quiet_core(const std::filesystem::path& folder);

class BenchCore {
public:
  // `threads` workers run the core; answers are capped at `max_rows` rows.
  BenchCore(std::size_t threads, std::uint64_t max_rows);
  // Stops the core on the workers, then the workers: whatever else lives on them (a pooled
  // handle, a client) must end first.
  ~BenchCore();
  BenchCore(const BenchCore&) = delete;
  BenchCore& operator=(const BenchCore&) = delete;

  // A connection of environment "env"; answers its id.
  std::string add_connection(const core::ConnBody& body);
  // The answer of a method, or the end of the program.
  boost::json::value call(const char* method, boost::json::value params);
  // The address and token of lanx's profile file: the MCP server's port, and the path and token.
  struct McpAddress {
    std::uint16_t port = 0;
    std::string path; // "/mcp/{workspace}"
    std::string token;
  };
  // Ends the core (and the workers with it), keeping the folder for a core host to open.
  void close_core();

  const std::filesystem::path& folder() const { return dir_.path(); }
  // Where the core's clients and servers live, and where the set-up's own coroutines run.
  boost::asio::thread_pool& workers() { return workers_; }
  std::shared_ptr<core::Core> core;

private:
  boost::asio::thread_pool workers_;
  testing::TempDir dir_;
  testing::PortLease mcp_lease_; // the MCP port in the core's settings
  core::MethodTable table_;
};

// The address and token lanx's profile file under `folder`'s "config" names; none without one.
std::optional<BenchCore::McpAddress> read_lanx_profile(const std::filesystem::path& folder);

// A connection body with the server's address and its one account for reading.
template <typename Server>
core::ConnBody conn_body(std::string name, std::string kind, const Server& server) {
  core::ConnBody body;
  body.name = std::move(name);
  body.kind = std::move(kind);
  body.host = "127.0.0.1";
  body.port = server.port();
  if constexpr (requires { server.user(); }) {
    body.read_user = server.user();
    body.read_password = server.password();
  }
  return body;
}

} // namespace lanternix::bench
