// A real core on a temporary folder for the dispatcher's tests, with a recording desktop sink,
// a desktop stand-in and a pool of workers to run requests on.
#pragma once

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/core_stop.hpp"
#include "core/dispatch.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "testing/core_settings/own_mcp_port.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core::test {

// The text as a JSON string, quotes and escapes included, for request parameters built as text.
inline std::string json_quoted(std::string_view text) {
  return base::to_json_text(boost::json::value(text));
}

class RecordingSink : public EventSink {
public:
  using Watcher = std::function<void(std::string_view name, const boost::json::value& payload)>;

  void emit(std::string_view name, boost::json::value payload) override {
    Watcher watcher;
    {
      std::lock_guard lock(mutex_);
      watcher = watcher_;
    }
    if (watcher) {
      watcher(name, payload);
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::string(name) + " " + base::to_json_text(payload));
    }
    arrived_.notify_all();
  }
  // Blocks until an event of one of the names has arrived, for 30 s at most; answers its line
  // ("name payload"), or an empty text when none came.
  std::string wait_for(std::initializer_list<std::string_view> names) {
    std::unique_lock lock(mutex_);
    std::string found;
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& line : seen_) {
        for (std::string_view name : names) {
          if (line.starts_with(std::string(name) + " ")) {
            found = line;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  // Called with each event as it goes out, on the thread that sends it; none once reset.
  void watch(Watcher watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& line : seen_) {
      names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> seen_;
  Watcher watcher_;
};

class FakeDesktop : public Desktop {
public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (browser) {
      return browser(url);
    }
    return std::unexpected(std::string("no browser"));
  }
  std::optional<std::string> save_dialog(std::string_view name,
                                         const boost::json::value&) override {
    return "/chosen/" + std::string(name);
  }
  std::optional<std::string> open_dialog(const boost::json::value&) override { return picked; }
  std::expected<void, std::string> copy_text(std::string_view text) override {
    copied = text;
    return {};
  }
  std::expected<void, std::string> open_path(std::string_view) override { return {}; }
  std::expected<void, std::string> reveal(std::string_view) override { return {}; }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(notices_mutex);
    notices.push_back(std::string(title) + " | " + std::string(body));
  }
  boost::asio::awaitable<boost::json::value> update(std::string) override {
    co_return update_result;
  }
  std::string platform() const override { return "linux"; }

  // Stands in for the user's browser when set.
  std::function<std::expected<void, std::string>(std::string_view url)> browser;
  std::optional<std::string> picked;
  std::string copied;
  std::mutex notices_mutex;
  std::vector<std::string> notices; // "{title} | {body}"
  boost::json::value update_result = boost::json::object{{"state", "idle"}};
};

struct CoreFixture : ::testing::Test {
  CoreFixture() {
    setenv("LANTERNIX_VAULT", "file", 1);
    set_language_english(false);
    auto opened = open_core(dir.path() / "data", sink, desktop);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    core = *opened;
  }
  // The core stops and goes while the pool that ran its work still exists: what it keeps open
  // between requests (Claude Code children's pipes, database clients) was made on the pool and
  // is closed through it.
  ~CoreFixture() override {
    end_core_on(pool, core);
    set_language_english(false);
  }

  // One request through the dispatcher, answered as {result} or {error} JSON text, the answer's
  // text as the page receives it.
  std::string call(std::string method, std::string params_text = "{}",
                   std::optional<ScreenContext> screen = std::nullopt) {
    auto answer = boost::asio::co_spawn(pool,
                                        dispatch_text_in_scope(table, core, std::move(screen),
                                                               std::move(method),
                                                               boost::json::parse(params_text)),
                                        boost::asio::use_future)
                      .get();
    return reply_text(std::move(answer));
  }

  RpcResult call_raw(std::string method, std::string params_text = "{}",
                     std::optional<ScreenContext> screen = std::nullopt) {
    auto future = start(std::move(method), std::move(params_text), std::move(screen));
    return future.get();
  }

  std::future<RpcResult> start(std::string method, std::string params_text = "{}",
                               std::optional<ScreenContext> screen = std::nullopt) {
    return boost::asio::co_spawn(pool,
                                 dispatch_in_scope(table, core, std::move(screen),
                                                   std::move(method),
                                                   boost::json::parse(params_text)),
                                 boost::asio::use_future);
  }

  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("core").value();
  // The MCP port stored in the core's settings, the suite's own.
  lanternix::testing::PortLease mcp_lease =
      lanternix::testing::store_own_mcp_port(dir.path() / "data").value();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Core> core;
  MethodTable table = standard_method_table();
  boost::asio::thread_pool pool{4};
};

} // namespace lanternix::core::test
