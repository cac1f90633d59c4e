// Running an outside program once for a benchmark: the plain clients the core is compared with
// (psql, mariadb, redis-cli) and lanx itself. The child's standard output goes to /dev/null, its
// standard input comes from a file or /dev/null, and the figures are its wall time from spawn to
// exit (GNU time's start, about a millisecond, included) and its own peak resident size, nothing
// of this process's.
#pragma once

#include "bench/alternate.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lanternix::bench {

struct ChildCommand {
  std::string program;                  // an absolute path: the client binary itself
  std::vector<std::string> args;        // argv[1] onwards
  std::vector<std::string> environment; // "NAME=value": the child's whole environment
  std::optional<std::string> input;     // a file for standard input; /dev/null when absent
};

struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false; // started and exited with 0
};

ChildRun run_child(const ChildCommand& command);

// A side of a comparison that runs the program once a turn, with its own peak.
Side child_side(std::string name, ChildCommand command);

} // namespace lanternix::bench
