// Running the sides of a comparison in turn: every iteration runs each side once, the order
// rotated from one iteration to the next, so that the load of a shared machine weighs on all
// sides alike. Each side is warmed up once first (connections, the server's caches, the
// allocator's thresholds). The counters are the medians of each side's figures and the median of
// each side's ratio to the anchor, the plain client, which is also printed as one line at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lanternix::bench {

// One run of a side.
struct Sample {
  double seconds = 0;
  double peak_kib = 0;   // the most memory the side's own process held for the run; 0: none
  double answer_kib = 0; // the answer's bytes where the side produces one in this process
  bool ok = false;
  double cpu_seconds = 0; // the CPU time of all the side's own threads for the run; 0: none
};

struct Side {
  std::string name; // short: a counter's prefix ("core", "psql")
  std::function<Sample()> run;
};

double median(std::vector<double> values);

// Runs the sides under `state`; the last side is the anchor. Sets "{name}_ms",
// "{name}_peak_kib" and "{name}_cpu_ms" (when measured), "{name}_per_{anchor}" and, for a side
// with an answer, "{name}_peak_per_answer"; keeps the median ratio for `print_ratios`.
void alternate(benchmark::State& state, const std::string& title, const std::vector<Side>& sides);

// Registers the comparison `title` of `sides` (run by `alternate`), in wall milliseconds, for at
// least `min_seconds` of wall time.
void register_alternating(const std::string& title, std::vector<Side> sides, double min_seconds);

// The wall time since `started`, for a side's sample.
double seconds_since(std::chrono::steady_clock::time_point started);

// "{title}: {side} / {anchor}: N.NNx" for every side measured, in the order measured.
void print_ratios();

} // namespace lanternix::bench
