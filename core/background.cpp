#include "core/background.hpp"

#include "base/json_text.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/agent/session_sweep.hpp"
#include "core/cli/cli_setup.hpp"
#include "core/cli/tools_status.hpp"
#include "core/core.hpp"
#include "core/gate/audit_upload.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/teams/team/team_refresh.hpp"
#include "core/workspaces/screen_workspace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

std::vector<BootTask> boot_tasks() {
  std::vector<BootTask> tasks;
  tasks.push_back(cli_config_boot_task());
  tasks.push_back(mcp_boot_task());
  tasks.push_back(claude_status_boot_task());
  tasks.push_back(team_refresh_boot_task());
  tasks.push_back(audit_upload_boot_task());
  tasks.push_back(tool_wrappers_boot_task());
  tasks.push_back(session_sweep_boot_task());
  return tasks;
}

void start_background_tasks(const std::shared_ptr<Core>& core,
                            const asio::any_io_executor& executor,
                            const std::vector<BootTask>& tasks) {
  for (const auto& task : tasks) {
    task.start(core, executor);
  }
}

namespace {

// Boxed so that racing it against the stream's end keeps the received value in one piece.
struct NextEvent {
  base::Received<CoreEvent> received;
};

asio::awaitable<NextEvent> next_event(EventReceiver& receiver) {
  auto received = co_await receiver.receive();
  co_return NextEvent{std::move(received)};
}

std::string screen_message(std::string_view name, const json::value& payload) {
  return base::to_json_text(json::object{{"name", name}, {"payload", payload}});
}

} // namespace

asio::awaitable<void> screen_event_forwarder(ScreenWorkspaceOf screen_workspace_of,
                                             std::optional<std::string> screen_key,
                                             EventReceiver receiver,
                                             std::shared_ptr<ScreenStream> stream) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto next =
        co_await (next_event(receiver) || stream->gone.wait_until([](bool gone) { return gone; }));
    if (next.index() == 1) {
      co_return;
    }
    auto& received = std::get<0>(next).received;
    if (auto* lagged = std::get_if<base::Lagged>(&received)) {
      if (!stream->send_text(
              screen_message("resync", json::object{{"missed", json::value(lagged->missed)}}))) {
        co_return;
      }
      continue;
    }
    if (std::holds_alternative<base::Closed>(received)) {
      stream->close(1001, "Lanternix stopped");
      co_return;
    }
    const auto& event = *std::get<0>(received);
    std::optional<std::string> shows;
    if (event.workspace) {
      shows = screen_workspace_of(screen_key);
    }
    auto shown = screen_event_should_reach(event, shows);
    if (!shown) {
      continue;
    }
    if (!stream->send_text(screen_message(shown->name, shown->payload))) {
      co_return;
    }
  }
}

ScreenWorkspaceOf screen_workspace_of(std::weak_ptr<Core> weak) {
  return [weak = std::move(weak)](
             const std::optional<std::string>& key) -> std::optional<std::string> {
    auto core = weak.lock();
    if (!core) {
      return std::nullopt;
    }
    return screen_workspace(*core, key);
  };
}

} // namespace lanternix::core
