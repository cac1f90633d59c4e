// The engine operation CLASSIFY: every statement of one editor text judged a read or a write,
// with the reasons of the writes, by the handle's own splitter and classifier.
//
// The write gate, the agent's tools, chart refresh and export all ask here before anything
// runs. The SQL, MongoDB paths touch no connection; the Redis path may check out one pooled
// connection to ask the server about a command it does not know.
#pragma once

#include "engines/engine.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<StatementBatch>>
classify_statements(std::shared_ptr<const Engine> engine, std::string text);

} // namespace lanternix::engines
