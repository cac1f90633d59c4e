// The work of the local MCP server that other parts of the core start, and the work of higher
// families the server starts: each slot is set once, at start-up (`configure` by the MCP server,
// `listening` by the lanx set-up); while it is empty the step does nothing.
#pragma once

#include "core/set_once.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace lanternix::core {

struct Core;

struct McpHooks {
  // Stops or (re)starts the local server for the settings in force; reports through its own
  // "mcp" event and status.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>)>> configure;
  // Told each port the local server starts listening on, so what outside the program names the
  // server's address (lanx's profiles) follows it.
  SetOnce<std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>, std::uint16_t)>>
      listening;
};

} // namespace lanternix::core
