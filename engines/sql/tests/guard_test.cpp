/*
 * Checks, without a server, which statements the guard refuses on a read-only session and which
 * ones call for a session reset. A table of statements goes through one parameterised test that
 * compares the whole refusal text, or its absence. Two further lists go through a yes-or-no check,
 * one list for each answer.
 */
#include "engines/sql/guard.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

constexpr const char* changes_setting = "this statement would change the read-only session setting";

// An empty refusal means that the statement must pass. A filled one must match word for word, so a
// new wording in the guard breaks these cases.
struct GuardCase {
  bool is_postgres;
  std::string statement;
  std::optional<std::string> refusal;
};

class ReadOnlyGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ReadOnlyGuard, RefusesWhatWouldUndoReadOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(read_only_guard(c.statement, c.is_postgres), c.refusal) << c.statement;
}

// In these cases the name of the setting counts even inside a comment: VALUES (1) with
// transaction_read_only behind it is refused, while a plain SELECT or SHOW may mention it. EXPLAIN
// in front of a SELECT loses that exemption. Assigning the value on is refused as well, though SET
// TRANSACTION READ ONLY passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyGuard,
    ::testing::Values(
        GuardCase{true, "SET default_transaction_read_only = off", changes_setting},
        GuardCase{false, "SET SESSION TRANSACTION READ WRITE", changes_setting},
        GuardCase{true, "BEGIN READ WRITE", changes_setting},
        GuardCase{false, "START TRANSACTION READ WRITE", changes_setting},
        GuardCase{false, "SET @@session.tx_read_only = 0", changes_setting},
        GuardCase{false, "START TRANSACTION READ ONLY", std::nullopt},
        GuardCase{true, "SET TRANSACTION READ ONLY", std::nullopt},
        GuardCase{true, "SET search_path = x", std::nullopt},
        GuardCase{true, "SET transaction_read_only = on", changes_setting},
        GuardCase{true, "RESET ALL", "RESET ALL would reset the read-only session setting"},
        GuardCase{true, "discard all", "DISCARD ALL would reset the read-only session setting"},
        GuardCase{true, "RESET search_path", std::nullopt},
        GuardCase{true, "DISCARD PLANS", std::nullopt},
        GuardCase{true, "SET SESSION AUTHORIZATION bob",
                  "SET SESSION AUTHORIZATION is not allowed on a read-only run"},
        GuardCase{true, "SET ROLE bob", std::nullopt},
        GuardCase{true, "SELECT set_config('transaction_read_only', 'off', false)",
                  "set_config on the read-only setting is not allowed"},
        GuardCase{true, "SELECT set_config('search_path', 'x', false)", std::nullopt},
        GuardCase{true, "SHOW transaction_read_only", std::nullopt},
        GuardCase{true, "SELECT current_setting('transaction_read_only')", std::nullopt},
        GuardCase{true, "EXPLAIN SELECT current_setting('transaction_read_only')", changes_setting},
        GuardCase{true, "SELECT 1 -- transaction_read_only", std::nullopt},
        GuardCase{true, "VALUES (1) -- transaction_read_only", changes_setting},
        // Several statements in one text (MySQL under another DELIMITER) are each checked.
        GuardCase{false, "SELECT 1; SET SESSION TRANSACTION READ WRITE", changes_setting}));

// An assignment to autocommit counts in each of the three spellings, and a BEGIN counts even as
// the second statement of a text.
TEST(NeedsSessionReset, TransactionsAndAutocommit) {
  for (const char* statement :
       {"BEGIN", "START TRANSACTION", "SAVEPOINT a", "XA START 'x'", "SET autocommit = 0",
        "SET SESSION autocommit = 0", "SET @@session.autocommit = 0", "SELECT 1; BEGIN"}) {
    EXPECT_TRUE(needs_session_reset(statement, false)) << statement;
  }
  // Ending a transaction, reading autocommit without setting it, and an empty text must all answer
  // no.
  for (const char* statement :
       {"COMMIT", "ROLLBACK", "SET names utf8mb4", "SELECT 1", "SELECT autocommit", ""}) {
    EXPECT_FALSE(needs_session_reset(statement, false)) << statement;
  }
}

} // namespace
} // namespace lanternix::engines
