// The window fixture for tests that work through the page: its calls, a PostgreSQL connection
// saved the way a person saves one, and the page's web processes ended and started again.
#pragma once

#include "app/tests/window_fixture.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/processes.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <gtest/gtest.h>

namespace lanternix::app::testing {

class PageWindowFixture : public WindowFixture {
protected:
  // The "ok" value of the page's call; null after a test failure when it failed.
  static boost::json::value ok(RunningProgram& program, std::string_view method,
                               boost::json::value params) {
    auto answer = rpc(program, method, std::move(params));
    EXPECT_TRUE(answer.is_object() && answer.as_object().contains("ok")) << method << answer;
    return answer.is_object() && answer.as_object().contains("ok") ? answer.at("ok") : nullptr;
  }

  // The web processes the program started; /proc cuts their name to "WebKitWebProces".
  static std::vector<pid_t> web_processes(pid_t parent) {
    return lanternix::testing::children_named(parent, "WebKitWebProces");
  }

  static boost::json::value notices(RunningProgram& program) {
    return program.ask(boost::json::object{{"do", "notices"}}).value_or(nullptr);
  }

  struct SavedConnection {
    boost::json::value env_id;
    boost::json::value conn_id; // null after a test failure when it was not saved
  };

  // The server as a connection of the environment "dev", read-only unless `writes`.
  static SavedConnection save_postgres(RunningProgram& program,
                                       const lanternix::testing::PostgresServer& server,
                                       bool writes = false) {
    const boost::json::value env = ok(program, "env.save", {{"env", {{"name", "dev"}}}});
    if (!env.is_object()) {
      return {};
    }
    boost::json::object fields{{"envId", env.at("id")}, {"name", "pg"},
                               {"kind", "postgres"},    {"host", "127.0.0.1"},
                               {"port", server.port()}, {"readUser", server.user()}};
    boost::json::object secrets{{"readPassword", server.password()}};
    if (writes) {
      fields["writeUser"] = server.user();
      secrets["writePassword"] = server.password();
    }
    const boost::json::value conn =
        ok(program, "conn.save", {{"conn", fields}, {"secrets", secrets}});
    return {env.at("id"), conn.is_object() ? conn.at("id") : boost::json::value(nullptr)};
  }

  // Ends every web process of the window with the signal and waits for the new one.
  static void kill_web_processes(RunningProgram& program, int how) {
    const auto doomed = web_processes(program.pid());
    ASSERT_FALSE(doomed.empty()) << "no web process under the window";
    for (const pid_t pid : doomed) {
      ::kill(pid, how);
    }
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = web_processes(program.pid());
          return !now.empty() && std::ranges::none_of(now, [&](pid_t pid) {
            return std::ranges::find(doomed, pid) != doomed.end();
          });
        },
        std::chrono::seconds(60)))
        << program.log();
  }
};

} // namespace lanternix::app::testing
