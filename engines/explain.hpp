// The engine operation EXPLAIN: the server's plan of one statement, without running it.
//
// `explain_statement` dispatches on the handle's client and answers one `StatementResult` that
// the front end shows like any other result: the plan table for MySQL, the plan's JSON document
// for PostgreSQL and MongoDB. Only the first statement of the text is explained; an EXPLAIN
// ANALYZE of a write, which would execute it, is refused before anything is sent. Redis has no
// plans.
#pragma once

#include "engines/engine.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::engines {

// An empty database stands for the handle's own database.
boost::asio::awaitable<EngineResult<StatementResult>>
explain_statement(std::shared_ptr<const Engine> engine, std::string database, std::string text);

} // namespace lanternix::engines
