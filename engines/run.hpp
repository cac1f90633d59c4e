// The engine operation RUN: the statements of one editor text on one engine handle.
//
// `run_statements` dispatches on the handle's kind to the engine's own run and answers one
// `StatementResult` per result (per result set for SQL), in order, or the first error, with the
// results gathered so far discarded. Every engine parses or splits the whole text first, refuses
// every write of a read-only run before anything is sent, runs the statements one after another
// under one deadline and a row cap, and abandons the statement in flight when the caller drops
// the run (the core aborts its task), which makes the server stop it.
#pragma once

#include "engines/engine.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::engines {

// `database` is empty for none; the SQL runs use it as their database.
boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
run_statements(std::shared_ptr<const Engine> engine, std::string database, std::string text,
               RunOptions options, AutoLimit auto_limit);

} // namespace lanternix::engines
