// Work the core does without a request: the tasks started once the core has booted, and the
// forwarder that feeds the core's events to one tablet screen.
//
// Every task runs on the asynchronous runtime with its own reference to the core; the forwarder
// holds only a weak one, so a stream left open never keeps a stopped core alive.
#pragma once

#include "base/async/watch.hpp"
#include "core/events.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

// One task of the boot, started in the order of `boot_tasks`.
struct BootTask {
  std::string name;
  std::function<void(std::shared_ptr<Core> core, const boost::asio::any_io_executor& executor)>
      start;
};

// The boot's tasks, in their order. Each subsystem adds its task here when it is built:
//   0. lanx's profiles told to follow the MCP server's port (command-line client)
//   1. the internal MCP server, then the MCP settings applied (MCP server)
//   2. a Claude Code status refresh (Claude accounts)
//   3. the team refresh loop with the ended-grants check, every 60 s (teams, cloud account)
//   4. the audit outbox upload, every 5 s (audit)
//   5. the helper-tool wrapper writer, on the blocking pool (helper tools)
//   6. the agent-session sweeper, every 60 s (agent conversations)
std::vector<BootTask> boot_tasks();

// Starts the tasks, in order, each with its own reference to the core.
void start_background_tasks(const std::shared_ptr<Core>& core,
                            const boost::asio::any_io_executor& executor,
                            const std::vector<BootTask>& tasks);

// The outgoing side of one tablet screen's event stream.
struct ScreenStream {
  // Queues a text message; false once the stream is gone.
  std::function<bool(std::string text)> send_text;
  // Closes the stream with a close code and reason.
  std::function<void(std::uint16_t code, std::string reason)> close;
  // Becomes true when the tablet side has closed the stream.
  base::WatchCell<bool> gone{false};
};

// The workspace a screen shows (`screen_workspace`), or none once the core is gone.
using ScreenWorkspaceOf =
    std::function<std::optional<std::string>(const std::optional<std::string>& screen_key)>;

// Sends each event the screen should see as {"name", "payload"}; a screen that fell behind gets
// "resync" {"missed"}; a stopped emitter closes the stream with 1001 "Lanternix stopped". Ends
// when the stream is gone. A screen without a key of its own is taken to show the computer's
// current workspace, so it never sees another workspace's events either.
boost::asio::awaitable<void> screen_event_forwarder(ScreenWorkspaceOf screen_workspace_of,
                                                    std::optional<std::string> screen_key,
                                                    EventReceiver receiver,
                                                    std::shared_ptr<ScreenStream> stream);

// The lookup the forwarder uses for a real core: `screen_workspace` through a weak reference.
ScreenWorkspaceOf screen_workspace_of(std::weak_ptr<Core> core);

} // namespace lanternix::core
