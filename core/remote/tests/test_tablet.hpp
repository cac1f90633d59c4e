// The test tablet of testing/tablet (the page's own remote modules under Node) as a child of a
// test: commands written to its input, its events read back as JSON lines.
#pragma once

#include "base/process.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/tools.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace lanternix::core::test {

class TestTablet {
public:
  // A tablet that only signs needs no relay: it connects when it is asked to pair.
  TestTablet(const std::string& relay = "ws://127.0.0.1:9/v1/remote",
             const std::string& host_id = "none") {
    base::Command command;
    command.program = lanternix::testing::find_program("node")->string();
    command.args = {
        (lanternix::testing::source_root() / "testing" / "tablet" / "tablet.mjs").string(), relay,
        host_id};
    command.environment = lanternix::testing::tool_environment();
    command.in = base::Stdio::pipe;
    auto spawned = base::ChildProcess::spawn(command);
    if (spawned) {
      child_.emplace(std::move(*spawned));
      in_ = child_->take_stdin();
      out_ = child_->take_stdout();
    }
  }
  ~TestTablet() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  bool started() const { return child_.has_value(); }

  void command(const boost::json::value& line) {
    const std::string text = boost::json::serialize(line) + "\n";
    ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next event named `name` (others are passed over); null when the tablet ended or none
  // came in 90 s. The wait is long because the tablet's first event follows Node loading the
  // TypeScript compiler and compiling the page's modules, slow on a busy machine.
  boost::json::value next(std::string_view name) { return next_of({name}); }

  // The next event named any of `names`, likewise.
  boost::json::value next_of(std::initializer_list<std::string_view> names) {
    while (true) {
      while (true) {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) {
          break;
        }
        boost::json::value event = boost::json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (std::find(names.begin(), names.end(), event.at("event").as_string()) != names.end()) {
          return event;
        }
      }
      pollfd ready{out_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, event_limit_ms);
      if (polled < 0 && errno == EINTR) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = polled > 0 ? ::read(out_.get(), chunk, sizeof chunk) : 0;
      if (got <= 0) {
        return nullptr;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The screen's signing key as the computer pins it; empty when the tablet did not answer.
  std::string signing_key() {
    command(boost::json::object{{"cmd", "signingKey"}});
    const boost::json::value event = next("signingKey");
    return event.is_object() ? std::string(event.at("key").as_string()) : std::string();
  }

  // The token of a decision {kind, id, decision, extra} signed for {host, product, screen}.
  std::string sign(const boost::json::object& request, const boost::json::object& context) {
    command(boost::json::object{{"cmd", "sign"}, {"request", request}, {"context", context}});
    const boost::json::value event = next("signed");
    return event.is_object() ? std::string(event.at("token").as_string()) : std::string();
  }

private:
  static constexpr int event_limit_ms = 90'000;
  std::optional<base::ChildProcess> child_;
  base::UniqueFd in_;
  base::UniqueFd out_;
  std::string buffer_;
};

} // namespace lanternix::core::test
