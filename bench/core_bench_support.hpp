// What the benchmarks of the whole core share: an event sink and a desktop that do nothing, and
// running a coroutine to its end on a pool of workers.
#pragma once

#include "core/core.hpp"
#include "core/desktop.hpp"
#include "core/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

namespace lanternix::bench {

namespace json = boost::json;

class SilentSink : public core::EventSink {
public:
  void emit(std::string_view, json::value) override {}
};

class NoDesktop : public core::Desktop {
public:
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::optional<std::string> save_dialog(std::string_view, const json::value&) override {
    return std::nullopt;
  }
  std::optional<std::string> open_dialog(const json::value&) override { return std::nullopt; }
  std::expected<void, std::string> copy_text(std::string_view) override { return {}; }
  std::expected<void, std::string> open_path(std::string_view) override { return {}; }
  std::expected<void, std::string> reveal(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  boost::asio::awaitable<json::value> update(std::string) override { co_return nullptr; }
  std::string platform() const override { return "linux"; }
};

template <typename T> T run_on(boost::asio::thread_pool& workers, boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(workers, std::move(body), boost::asio::use_future).get();
}

} // namespace lanternix::bench
