// CLASSIFY on a read path: the engine's own judgement of the text (classify.hpp) and, for SQL,
// the server's answer to what each read will call (sql/call_check.hpp). A read that calls
// something outside the allow-list comes back a write, its reason naming the function, so the
// window asks as for a write, MCP query refuses it and execute waits for approval. Every path
// that decides on a verdict whether text may run as a read asks here; the run that follows a
// decision does not ask again.
#pragma once

#include "engines/engine.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::engines {

// `database` is empty for the handle's own; the check plans and looks names up there.
boost::asio::awaitable<EngineResult<StatementBatch>>
classify_read_path(std::shared_ptr<const Engine> engine, std::string database, std::string text);

} // namespace lanternix::engines
