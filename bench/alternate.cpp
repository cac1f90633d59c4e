/*
 * Compares several ways of doing the same work by running them in turn within one benchmark, so
 * that slow drift of the machine touches all sides alike. alternate collects a sample per side and
 * round, then reports medians and each side's time relative to the last side. The ratio lines are
 * kept in a list shared by the process, without a lock, until print_ratios writes them; it must
 * therefore be called after the benchmarks have run.
 */
#include "bench/alternate.hpp"

#include <algorithm>
#include <cstdio>

namespace lanternix::bench {
namespace {

// One line a comparison and side: the benchmark library runs a benchmark more than once while it
// settles the number of iterations, and only the last run counts.
std::vector<std::pair<std::string, std::string>>& kept_ratios() {
  static std::vector<std::pair<std::string, std::string>> kept;
  return kept;
}

// A later run replaces the line in place, so the lines keep the order in which their keys first
// came.
void keep_ratio(const std::string& key, std::string line) {
  for (auto& [kept_key, kept_line] : kept_ratios()) {
    if (kept_key == key) {
      kept_line = std::move(line);
      return;
    }
  }
  kept_ratios().emplace_back(key, std::move(line));
}

// The member pointer picks which figure of the samples to use, so one function serves time, CPU
// and memory.
double median_of(const std::vector<Sample>& samples, double Sample::*figure) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& sample : samples) {
    values.push_back(sample.*figure);
  }
  return median(std::move(values));
}

} // namespace

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // With an even count the two middle values are averaged: 1, 3, 10, 20 gives 6.5.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void alternate(benchmark::State& state, const std::string& title, const std::vector<Side>& sides) {
  // One unrecorded run of each side first: it shows a failing side before any timing and keeps
  // first-run costs out of the samples.
  for (const Side& side : sides) {
    if (!side.run().ok) {
      state.SkipWithError((side.name + " failed").c_str());
      return;
    }
  }
  std::vector<std::vector<Sample>> samples(sides.size());
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t step = 0; step < sides.size(); ++step) {
      // The starting side moves on by one each round, so no side always runs first: three sides go
      // 0 1 2, then 1 2 0, then 2 0 1.
      const std::size_t at = (turn + step) % sides.size();
      Sample sample = sides[at].run();
      if (!sample.ok) {
        state.SkipWithError((sides[at].name + " failed").c_str());
        return;
      }
      samples[at].push_back(sample);
    }
    ++turn;
  }
  // The last side is the yardstick for the others, so the order of `sides` matters and there must
  // be at least one.
  const std::size_t anchor = sides.size() - 1;
  for (std::size_t at = 0; at < sides.size(); ++at) {
    const std::string& name = sides[at].name;
    state.counters[name + "_ms"] = 1000 * median_of(samples[at], &Sample::seconds);
    // A median of zero is taken as not measured, and the counter is left out; the same goes for
    // the memory figures.
    if (const double cpu = median_of(samples[at], &Sample::cpu_seconds); cpu > 0) {
      state.counters[name + "_cpu_ms"] = 1000 * cpu;
    }
    if (const double peak = median_of(samples[at], &Sample::peak_kib); peak > 0) {
      state.counters[name + "_peak_kib"] = peak;
      if (const double answer = median_of(samples[at], &Sample::answer_kib); answer > 0) {
        state.counters[name + "_peak_per_answer"] = peak / answer;
      }
    }
    if (at == anchor) {
      continue;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < samples[at].size(); ++i) {
      // Divides times of the same round, which ran close together. Every finished round adds one
      // sample to each side, so the index fits both. The median of these ratios may differ from
      // the ratio of the two medians printed beside it.
      ratios.push_back(samples[at][i].seconds / samples[anchor][i].seconds);
    }
    const double ratio = median(std::move(ratios));
    state.counters[name + "_per_" + sides[anchor].name] = ratio;
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s / %s: %.2fx (%.1f ms / %.1f ms)", title.c_str(),
                  name.c_str(), sides[anchor].name.c_str(), ratio,
                  1000 * median_of(samples[at], &Sample::seconds),
                  1000 * median_of(samples[anchor], &Sample::seconds));
    // Title and side name together identify a comparison, so a repeated run overwrites its own
    // line only.
    keep_ratio(title + "\n" + name, line);
  }
}

void register_alternating(const std::string& title, std::vector<Side> sides, double min_seconds) {
  benchmark::RegisterBenchmark(title.c_str(),
                               [title, sides = std::move(sides)](benchmark::State& state) {
                                 alternate(state, title, sides);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(min_seconds);
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void print_ratios() {
  for (const auto& [key, line] : kept_ratios()) {
    std::printf("%s\n", line.c_str());
  }
}

} // namespace lanternix::bench
