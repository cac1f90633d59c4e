// Asking the server what a read statement will call.
//
// The text alone cannot say which functions a statement runs: a view runs its own select list,
// a quoted or Unicode-escaped name reads differently here than on the server, an operator is a
// function, and a stored function declares what it likes about itself. So a statement the
// classifier judged a read is held against the allow-list of call_rules.hpp by what the server
// says it will call:
// - PostgreSQL, in this order on one read-only session: first the catalogue, for every name the
//   text could mean (views and their rules, row-level policies, indexes, constraints and
//   defaults of what they reach), finds any function outside the allow-list that planning
//   itself could run (one the server may fold, which a user's function may claim to be, or one
//   it may inline); only when there is none is the statement planned with
//   "EXPLAIN (VERBOSE, FORMAT JSON)", which runs nothing, expands views and resolves every name
//   as the server will; then every function, operator and cast into a named type that the plan
//   shows is looked up in pg_proc. Settings statements of the same text (SET, RESET) that the
//   read-only guard lets through run on that session first, so later statements are judged as
//   they will run.
// - MySQL and MariaDB, from the catalogue only (their EXPLAIN fills derived tables, which runs
//   what they call): every call must be an allowed built-in, a qualified call is a stored
//   function, and every view the text names is judged by its definition under the same rules,
//   recursively.
// The answer for one statement is the reason "calls {}()" naming the first function outside the
// list, or nothing. An error of the server while checking (a statement it cannot plan) is the
// answer instead, so nothing unchecked runs.
#pragma once

#include "engines/result.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace lanternix::engines {

using CallReason = std::optional<std::string>;

// The batch with every read statement that calls something outside the allow-list made a
// write, its reason added; a batch that already writes comes back as it is, unasked.
boost::asio::awaitable<EngineResult<StatementBatch>>
pg_check_batch_calls(const PgClient& client, std::string database, StatementBatch batch);
// MySQL-family texts are read as the client's server reads them (`MysqlClient::dialect`, the
// reading the classifier judged by), and under every reading where that server is not known.
boost::asio::awaitable<EngineResult<StatementBatch>>
mysql_check_batch_calls(const MysqlClient& client, std::optional<std::string> database,
                        StatementBatch batch);

// One statement, read or write, as explain is about to plan it.
boost::asio::awaitable<EngineResult<CallReason>>
pg_statement_calls(const PgClient& client, std::string database, std::string statement);
boost::asio::awaitable<EngineResult<CallReason>>
mysql_statement_calls(const MysqlClient& client, std::optional<std::string> database,
                      std::string statement);

} // namespace lanternix::engines
