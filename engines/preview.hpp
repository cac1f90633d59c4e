// The engine operation WRITE PREVIEW: how much a text's writes would touch, told without
// running them.
//
// `preview_write` dispatches on the handle's client: the rows SQL writes would change, the
// Redis keys commands would touch, the MongoDB documents calls would match. It only reads
// (count queries, EXISTS and DBSIZE, document counts). The answer is an estimate: writes that
// cannot be estimated add nothing, and it is none when nothing could be estimated. Callers
// treat a failure like a missing estimate; the write still needs its confirmation.
#pragma once

#include "engines/engine.hpp"
#include "engines/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::engines {

// An empty database stands for the handle's own database. The SQL engines never fail.
boost::asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
preview_write(std::shared_ptr<const Engine> engine, std::string database, std::string text);

} // namespace lanternix::engines
