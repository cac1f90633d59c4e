// What the benchmarks of the whole core share: an event sink and a desktop that do nothing.
#pragma once

#include "core/core.hpp"
#include "core/desktop.hpp"
#include "core/events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace lanternix::bench {

namespace json = boost::json;

// Takes each value by copy or move and destroys it on return, so a benchmark still pays for
// building an event but not for delivering it.
class SilentSink : public core::EventSink {
public:
  void emit(std::string_view, json::value) override {}
};

class NoDesktop : public core::Desktop {
public:
  // The empty braces make an expected that holds no error, so the caller sees success although
  // nothing was opened.
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::optional<std::string> save_dialog(std::string_view, const json::value&) override {
    return std::nullopt;
  }
  std::optional<std::string> open_dialog(const json::value&) override { return std::nullopt; }
  std::expected<void, std::string> copy_text(std::string_view) override { return {}; }
  std::expected<void, std::string> open_path(std::string_view) override { return {}; }
  std::expected<void, std::string> reveal(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  // The co_return makes this a coroutine, so the caller can await it like a real update; nullptr
  // turns into a JSON null.
  boost::asio::awaitable<json::value> update(std::string) override { co_return nullptr; }
  std::string platform() const override { return "linux"; }
};

} // namespace lanternix::bench
