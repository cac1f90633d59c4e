// The core as a person's client reaches it: the core host program, started on the data folder a
// `BenchCore` prepared and then closed, so that a benchmark's requests cross the same sockets,
// threads and servers as in the running program, and the core's CPU is that process's alone.
// Every failure of the start ends the program with a message.
#pragma once

#include "base/process.hpp"
#include "bench/bench_core.hpp"
#include "bench/http_post_client.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::bench {

class CoreHost {
public:
  // Starts `program` on `bench`'s folder; `bench` must have closed its own core. The environment's
  // LANTERNIX_BENCH_CORE_HOST names another program to start instead, such as a script that runs
  // the host under a profiler with the arguments it is given. `args` follow the host's data folder
  // and port, and `environment` ("NAME=value") is added to its own.
  CoreHost(const std::filesystem::path& program, const BenchCore& bench,
           const std::vector<std::string>& args = {},
           const std::vector<std::string>& environment = {});
  // SIGTERM, then waits for the end.
  ~CoreHost();
  CoreHost(const CoreHost&) = delete;
  CoreHost& operator=(const CoreHost&) = delete;

  // The JSON text of a bridge call's answer; the end of the program when it is not a result.
  std::string call(const std::string& method, const std::string& params = "{}") const;
  // The body of a bridge call's reply, `{"result":…}` or `{"error":…}`, read to its last byte on
  // one connection kept open from call to call, as the page's is, and not parsed: what a
  // benchmark times. Empty when the reply's status was not 200.
  std::string call_text(const std::string& method, const std::string& params);
  // Turns the MCP server on as lanx's set-up does and answers the address lanx's profile names.
  BenchCore::McpAddress serve_mcp() const;
  // The user and system CPU time the host has used so far.
  double cpu_seconds() const;
  // The host's resident size now, and the most it held since the last `restart_peak` (KiB).
  long resident_kib() const;
  long peak_kib() const;
  // Starts a new high-water mark at the host's present size.
  void restart_peak() const;

private:
  std::filesystem::path folder_;
  base::ChildProcess child_;
  base::UniqueFd out_; // held open: the host logs to it
  std::uint16_t port_ = 0;
  std::string secret_;
  std::optional<HttpPostClient> bridge_; // opened by the first `call_text`
};

} // namespace lanternix::bench
