// The work of the local MCP server that other parts of the core start before the server itself
// is part of the program: each slot is set once, at start-up, by the MCP server; while it is
// empty the step does nothing.
#pragma once

#include "core/set_once.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

namespace lanternix::core {

struct Core;

struct McpHooks {
  // Stops or (re)starts the local server for the settings in force; reports through its own
  // "mcp" event and status.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>)>> configure;
};

} // namespace lanternix::core
