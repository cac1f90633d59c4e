/*
 * Resets the heap peak, runs `fetch` once, then reads the clock and the peak; subtracting what was
 * in use before leaves the run's own bytes, given in KiB.
 */
#include "bench/heap_sample.hpp"

#include "bench/heap_count.hpp"

#include <chrono>

namespace lanternix::bench {

Sample heap_sample(const std::function<std::string()>& fetch) {
  const std::size_t before = reset_heap_peak();
  const auto started = std::chrono::steady_clock::now();
  const std::string text = fetch();
  Sample sample;
  sample.seconds = seconds_since(started);
  sample.peak_kib = static_cast<double>(heap_peak() - before) / 1024;
  sample.answer_kib = static_cast<double>(text.size()) / 1024;
  sample.ok = !text.empty();
  return sample;
}

} // namespace lanternix::bench
