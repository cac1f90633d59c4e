// What the benchmark programs share: running a coroutine to its end on an io_context, and the
// seconds per iteration each benchmark kept, for the ratios printed at the end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <map>
#include <string>

namespace lanternix::bench {

// Runs the coroutine on `io`, with everything it left running there, and answers its value.
template <typename T> T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

inline std::map<std::string, double>& timings() {
  static std::map<std::string, double> kept;
  return kept;
}

// "{ours} / {other}: N.NNx {whose} time" when both were timed.
inline void print_ratio(const std::string& ours, const std::string& other, const char* whose) {
  const auto& kept = timings();
  if (kept.contains(ours) && kept.contains(other)) {
    std::printf("%s / %s: %.2fx %s time\n", ours.c_str(), other.c_str(),
                kept.at(ours) / kept.at(other), whose);
  }
}

} // namespace lanternix::bench
