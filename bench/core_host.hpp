// The core as a person's client reaches it: the core host program, started on the data folder a
// `BenchCore` prepared and then closed, so that a benchmark's requests cross the same sockets,
// threads and servers as in the running program, and the core's CPU is that process's alone.
// Every failure of the start ends the program with a message.
#pragma once

#include "base/process.hpp"
#include "bench/bench_core.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace lanternix::bench {

class CoreHost {
public:
  // Starts `program` on `bench`'s folder; `bench` must have closed its own core. The environment's
  // LANTERNIX_BENCH_CORE_HOST names another program to start instead, such as a script that runs
  // the host under a profiler with the arguments it is given.
  CoreHost(const std::filesystem::path& program, const BenchCore& bench);
  // SIGTERM, then waits for the end.
  ~CoreHost();
  CoreHost(const CoreHost&) = delete;
  CoreHost& operator=(const CoreHost&) = delete;

  // The JSON text of a bridge call's answer; the end of the program when it is not a result.
  std::string call(const std::string& method, const std::string& params = "{}") const;
  // Turns the MCP server on as lanx's set-up does and answers the address lanx's profile names.
  BenchCore::McpAddress serve_mcp() const;
  // The user and system CPU time the host has used so far.
  double cpu_seconds() const;

private:
  std::filesystem::path folder_;
  base::ChildProcess child_;
  base::UniqueFd out_; // held open: the host logs to it
  std::uint16_t port_ = 0;
  std::string secret_;
};

} // namespace lanternix::bench
