// Pool settings and option texts, and leases on the real servers: one pool per database and
// mode, the session settings a lease makes, a busy pool that gives up at its acquire time-out,
// and what a MySQL lease sends, in order.
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/pool.hpp"
#include "engines/sql/tests/sql_servers.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(PoolOptions, FollowTheConnectTimeOut) {
  ConnParams params;
  EXPECT_EQ(pool_options(params).acquire_timeout, 15000ms);
  params.timeout_ms = 1500;
  const PoolSettings settings = pool_options(params);
  EXPECT_EQ(settings.acquire_timeout, 1500ms);
  EXPECT_EQ(settings.max_connections, 4u);
  EXPECT_EQ(settings.min_connections, 0u);
  EXPECT_EQ(settings.idle_timeout, 300s);
  EXPECT_EQ(settings.max_lifetime, 1800s);
  EXPECT_TRUE(settings.test_before_acquire);
}

TEST(PoolOptions, ConnOptionTexts) {
  ConnParams params;
  params.options =
      boost::json::parse(R"({"port":9200,"empty":"","flag":true,"scheme":"https","ratio":1.5})");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"port", "9200"},    {"empty", std::nullopt}, {"flag", std::nullopt},
      {"scheme", "https"}, {"ratio", "1.5"},        {"missing", std::nullopt},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_EQ(conn_option(params, key), text) << key;
  }
  params.options = boost::json::parse(R"(["port"])");
  EXPECT_EQ(conn_option(params, "port"), std::nullopt);
}

TEST(PgPools, OnePoolPerDatabaseAndModeWithTheClientsSettings) {
  PgClient client;
  client.pool_settings.acquire_timeout = 1234ms;
  const auto main = pg_pool(client, "", false);
  EXPECT_EQ(pg_pool(client, "postgres", false), main);
  EXPECT_NE(pg_pool(client, "postgres", true), main);
  EXPECT_NE(pg_pool(client, "other", false), main);
  EXPECT_EQ(main->size(), 0u); // made without opening a connection
  EXPECT_EQ(pg_pool(client, "other", true)->settings().acquire_timeout, 1234ms);
}

class PgLeases : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::postgres();
    if (server_ != nullptr) {
      client_.emplace(test::pg_client(*server_));
    }
  }
  void TearDown() override { client_.reset(); }

  EngineResult<PgLease> lease(std::uint64_t timeout_ms, bool read_only) {
    return test::run_on(io_, pg_lease(*client_, "", timeout_ms, read_only));
  }
  // Back to the pool as an owner that finished cleanly hands it back.
  static void release_clean(PgLease& lease) {
    lease.cancel_target.reset();
    lease.reusable = true;
  }

  boost::asio::io_context io_;
  testing::PostgresServer* server_ = nullptr;
  std::optional<PgClient> client_;
};

TEST_F(PgLeases, SessionSettingsOfALease) {
  SQL_SERVER_OR_SKIP(server_);
  struct Case {
    std::uint64_t timeout_ms;
    bool read_only;
    std::string statement_timeout;
    std::string read_only_setting;
  };
  // The later lease of each mode takes the connection the earlier one gave back.
  const std::vector<Case> cases = {
      {3000000000, false, "2147483647ms", "off"},
      {0, true, "0", "on"},
      {1500, false, "1500ms", "off"},
      {2500, true, "2500ms", "on"},
  };
  for (const auto& c : cases) {
    auto taken = lease(c.timeout_ms, c.read_only);
    ASSERT_TRUE(taken) << engine_error_text(taken.error());
    auto settings = test::run_on(
        io_, lease_connection(*taken).fetch("SELECT current_setting('statement_timeout'), "
                                            "current_setting('default_transaction_read_only')"));
    ASSERT_TRUE(settings) << settings.error().message;
    const Row& row = settings->front().rows.front();
    EXPECT_EQ(row[0], boost::json::value(c.statement_timeout)) << c.timeout_ms;
    EXPECT_EQ(row[1], boost::json::value(c.read_only_setting)) << c.timeout_ms;
    ASSERT_TRUE(taken->cancel_target);
    EXPECT_GT(taken->cancel_target->backend_pid, 0u);
    release_clean(*taken);
  }
}

TEST_F(PgLeases, BusyPoolTimesOutAndServesTheNextCallerOnceOneReturns) {
  SQL_SERVER_OR_SKIP(server_);
  // The pool keeps the settings it was made with.
  client_->pool_settings.acquire_timeout = 300ms;
  // While the pool has room, a time-out only says that opening (or resetting) a connection took
  // longer than the short wait, as it may on a busy machine: that lease is asked for again.
  auto lease_with_room = [&] {
    for (int tries = 1;; ++tries) {
      auto taken = lease(5000, false);
      if (taken || taken.error().kind != EngineErrorKind::Timeout || tries == 50) {
        return taken;
      }
    }
  };
  std::vector<PgLease> held;
  for (int i = 0; i < 4; ++i) {
    auto taken = lease_with_room();
    ASSERT_TRUE(taken) << engine_error_text(taken.error());
    held.push_back(std::move(*taken));
  }
  const auto started = std::chrono::steady_clock::now();
  auto refused = lease(5000, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  release_clean(held.back());
  held.pop_back();
  auto served = lease_with_room();
  ASSERT_TRUE(served) << engine_error_text(served.error());
  release_clean(*served);
  for (auto& kept : held) {
    release_clean(kept);
  }
}

class MysqlLeases : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::mariadb();
    if (server_ != nullptr) {
      client_.emplace(test::mysql_client(*server_));
      auto made = test::run_on(
          io_, mysql_run(*client_, std::nullopt, "CREATE DATABASE IF NOT EXISTS lx", {}, {}));
      ASSERT_TRUE(made) << engine_error_text(made.error());
    }
  }
  void TearDown() override { client_.reset(); }

  boost::asio::io_context io_;
  testing::MariaDbServer* server_ = nullptr;
  std::optional<MysqlClient> client_;
};

TEST_F(MysqlLeases, ReadOnlyLeaseSendsItsSetUpInOrder) {
  SQL_SERVER_OR_SKIP(server_);
  std::uint64_t id = 0;
  {
    auto taken = test::run_on(io_, mysql_lease(*client_, "lx", 5000000000, true));
    ASSERT_TRUE(taken) << engine_error_text(taken.error());
    ASSERT_TRUE(taken->cancel_target);
    // Cancels go through the read-write pool.
    EXPECT_EQ(taken->cancel_target->pool, client_->pool);
    id = taken->cancel_target->connection_id;
    taken->cancel_target.reset();
    taken->reusable = true;
  }

  // Read through the read-write pool: the read-only one would hand out that same connection.
  auto logged = test::run_on(
      io_, mysql_run(*client_, "lx",
                     "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE "
                     "command_type = 'Query' AND thread_id = " +
                         std::to_string(id),
                     {}, {}));
  ASSERT_TRUE(logged) << engine_error_text(logged.error());
  std::vector<std::string> sent;
  for (const auto& row : logged->front().rows) {
    sent.emplace_back(row.front().as_string());
  }
  const std::vector<std::string> setup = {
      "SET SESSION max_execution_time = 4294967295", "SET SESSION max_statement_time = 4294967.295",
      "SET SESSION TRANSACTION READ ONLY", "USE `lx`", "SELECT CONNECTION_ID()"};
  ASSERT_GE(sent.size(), setup.size());
  EXPECT_EQ(
      std::vector<std::string>(sent.end() - static_cast<std::ptrdiff_t>(setup.size()), sent.end()),
      setup);
}

TEST_F(MysqlLeases, DatabaseNameIsQuoted) {
  SQL_SERVER_OR_SKIP(server_);
  auto refused = test::run_on(io_, mysql_lease(*client_, "no`such", 1000, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Query);
  EXPECT_THAT(refused.error().text, HasSubstr("'no`such'"));
}

} // namespace
} // namespace lanternix::engines
