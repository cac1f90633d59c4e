/*
 * Runs the core's two loopback MCP servers and describes them for the status object. Every start,
 * restart and stop of the user-facing server goes through a reconfiguration, of which one runs at
 * a time: begin_reconfiguration claims the `configuring` flag, and Reconfiguring gives it back and
 * wakes the waiters. Inside it the old server is stopped, the settings are read, a new server may
 * be started, and the runtime file is made to match. The mutex in `core.mcp` guards the handles
 * and the last error and is released before each wait. At shutdown `stopped` is raised first, so
 * that a start still retrying its port gives up.
 */
#include "core/mcp/lifecycle.hpp"

#include "base/async/task.hpp"
#include "core/app_handlers.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/mcp/routes.hpp"
#include "core/mcp/runtime_file.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <chrono>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Applies to each server by itself. stop_mcp_servers waits for the two in turn, so its waits can
// add up to 3 s.
constexpr auto stop_limit = std::chrono::milliseconds(1500);
// At the core's start the port may still be held by the Lanternix that is just quitting (a
// restart, an update's relaunch), so a taken port is tried again for a while before the start
// settles on the failure.
constexpr auto start_patience = std::chrono::seconds(5);
// With five seconds of patience this allows about 20 further tries after the first.
constexpr auto start_retry_step = std::chrono::milliseconds(250);

// Stamps the program's version on a copy, so the stored config, which tests may have shortened,
// stays as it was set.
mcp::ServerConfig server_config(Core& core) {
  std::lock_guard lock(core.mcp.mutex);
  auto config = core.mcp.server_config;
  config.version = std::string(program_version());
  return config;
}

// Waits until no other reconfiguration runs, then marks one as running.
asio::awaitable<void> begin_reconfiguration(Core& core) {
  while (true) {
    // The version is read before the flag. Read afterwards, an end that falls between the two
    // would go unseen, and this coroutine could wait for a change that has already happened.
    auto seen = core.mcp.configured.get().version;
    {
      std::lock_guard lock(core.mcp.mutex);
      if (!core.mcp.configuring) {
        core.mcp.configuring = true;
        co_return;
      }
    }
    co_await core.mcp.configured.changed(seen);
  }
}

void end_reconfiguration(Core& core) {
  {
    std::lock_guard lock(core.mcp.mutex);
    core.mcp.configuring = false;
  }
  // The flag is cleared before the bump, so a woken waiter finds it free. Several may wake at
  // once: the first to take the mutex sets the flag again, the others loop and wait for the next
  // bump.
  core.mcp.configured.set(core.mcp.configured.get().value + 1);
}

// Ends the reconfiguration however the coroutine leaves, so a cancelled one never blocks the next.
struct Reconfiguring {
  explicit Reconfiguring(Core& the_core) : core(the_core) {}
  Core& core;
  // A copy would end the reconfiguration twice, the second time perhaps while the next one already
  // holds the flag.
  Reconfiguring(const Reconfiguring&) = delete;
  Reconfiguring& operator=(const Reconfiguring&) = delete;
  ~Reconfiguring() { end_reconfiguration(core); }
};

std::string error_text(const mcp::StartError& error) {
  if (error.kind == mcp::StartFailure::port_in_use) {
    return bilingual_error("port_in_use", "端口 {} 已被占用，请在设置里换一个",
                           "Port {} is in use — choose another in Settings",
                           {std::to_string(error.port)})
        .message;
  }
  return mcp::start_error_text(error);
}

json::object address_of(const Workspace& workspace, std::uint16_t port, bool signed_in) {
  json::object address;
  address["workspaceId"] = workspace.id;
  address["name"] = workspace_display_name(workspace);
  address["kind"] = workspace.team ? "team" : "personal";
  address["teamId"] = workspace.team_id ? json::value(*workspace.team_id) : json::value(nullptr);
  address["url"] = workspace.team
                       ? fmt::format("http://127.0.0.1:{}/mcp/t/{}", port,
                                     workspace.team_id ? *workspace.team_id : workspace.id)
                       : fmt::format("http://127.0.0.1:{}/mcp/personal", port);
  address["oauth"] = workspace.team || signed_in;
  return address;
}

// Takes the mutex itself, so a caller must not already hold it.
bool stopped_for_good(Core& core) {
  std::lock_guard lock(core.mcp.mutex);
  return core.mcp.stopped;
}

// Starts the user-facing server; a taken port is tried again every step until `patience` has
// passed or the core is ending.
asio::awaitable<std::expected<std::unique_ptr<mcp::McpServerHandle>, mcp::StartError>>
start_user_server(std::shared_ptr<Core> core, std::uint16_t port,
                  std::chrono::milliseconds patience) {
  auto executor = co_await asio::this_coro::executor;
  // With a patience of zero this instant has passed by the first check, so exactly one try is
  // made.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  auto start = [&] {
    return mcp::start_server(executor, mcp_server_new(*core, false), port, server_config(*core));
  };
  auto started = start();
  const auto worth_another_try = [&] {
    return !started && started.error().kind == mcp::StartFailure::port_in_use &&
           std::chrono::steady_clock::now() < give_up && !stopped_for_good(*core);
  };
  if (worth_another_try()) {
    spdlog::info("mcp port {} is in use; trying again for a few seconds", port);
  }
  while (worth_another_try()) {
    asio::steady_timer timer(executor, start_retry_step);
    // as_tuple turns a timer error into a returned value instead of an exception. A stop that
    // arrives during this wait is noticed after one more try; whatever that try starts is taken
    // down by stop_mcp_servers, which waits for this reconfiguration to end.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    started = start();
  }
  co_return started;
}

asio::awaitable<void> configure_mcp_within(std::shared_ptr<Core> core,
                                           std::chrono::milliseconds patience) {
  co_await begin_reconfiguration(*core);
  // Optional so that it can be ended early, before the hook and the event below, while an
  // exception or cancellation before that point still ends it.
  std::optional<Reconfiguring> running{std::in_place, *core};
  std::unique_ptr<mcp::McpServerHandle> old;
  {
    std::lock_guard lock(core->mcp.mutex);
    // The handle is moved out under the lock so that the stop can be awaited without it. Clearing
    // the error lets mcp_status count the server as running while the restart is under way.
    old = std::move(core->mcp.server);
    core->mcp.error.reset();
  }
  if (old) {
    // The old server has to be gone before the new start, which would otherwise find its own port
    // taken when the port hasn't changed.
    co_await old->stop_and_wait(stop_limit);
    old.reset();
  }
  bool enabled = false;
  std::uint16_t port = 0;
  {
    std::shared_lock lock(core->prefs_mutex);
    enabled = core->prefs.mcp_enabled;
    port = core->prefs.mcp_port;
  }
  std::optional<std::uint16_t> bound;
  if (enabled) {
    auto started = co_await start_user_server(core, port, patience);
    std::lock_guard lock(core->mcp.mutex);
    if (started) {
      bound = (*started)->port();
      core->mcp.server = std::move(*started);
    } else {
      core->mcp.error = started.error();
    }
  }
  if (auto path = runtime_file_path()) {
    if (bound) {
      write_runtime_file(*path, *bound, program_version());
    } else if (auto failed = remove_own_runtime_file(*path)) {
      spdlog::warn("{}: {}", path->string(), *failed);
    }
  }
  // Ended before the hook runs, so a slow hook doesn't hold up the next reconfiguration, and one
  // that calls configure_mcp doesn't wait for itself.
  running.reset();
  if (bound) {
    if (const auto* listening = core->mcp_hooks.listening.get()) {
      co_await (*listening)(core, *bound);
    }
  }
  core->events->emit_unscoped("mcp", mcp_status(*core));
}

} // namespace

asio::awaitable<void> configure_mcp(std::shared_ptr<Core> core) {
  co_await configure_mcp_within(std::move(core), std::chrono::milliseconds(0));
}

bool mcp_port_in_use(Core& core) {
  std::lock_guard lock(core.mcp.mutex);
  return core.mcp.error && core.mcp.error->kind == mcp::StartFailure::port_in_use;
}

json::object mcp_status(Core& core) {
  std::uint16_t port = 0;
  bool enabled = false;
  {
    std::shared_lock lock(core.prefs_mutex);
    port = core.prefs.mcp_port;
    enabled = core.prefs.mcp_enabled;
  }
  json::value error = nullptr;
  bool running = false;
  {
    std::lock_guard lock(core.mcp.mutex);
    if (core.mcp.error) {
      error = error_text(*core.mcp.error);
    }
    // A restart in progress counts as running, so the status doesn't flicker: enabled, no server
    // yet, `configuring` set and no error gives true. Once the start fails, the error makes it
    // false.
    running = (core.mcp.server != nullptr || core.mcp.configuring) && error.is_null() && enabled;
  }
  const bool signed_in = signed_in_user_id(core).has_value();
  json::array addresses;
  std::vector<std::string> ids{personal_workspace_id(core)};
  for (auto& id : local_team_workspaces(core)) {
    ids.push_back(std::move(id));
  }
  for (const auto& id : ids) {
    auto record = core.workspaces.record(id);
    if (!record || (record->team && record->version < 0)) {
      continue;
    }
    addresses.push_back(address_of(*record, port, signed_in));
  }
  json::object status;
  status["running"] = running;
  status["port"] = port;
  status["url"] = fmt::format("http://127.0.0.1:{}/mcp", port);
  status["error"] = std::move(error);
  status["enabled"] = enabled;
  status["addresses"] = std::move(addresses);
  status["issuer"] = oauth_issuer();
  return status;
}

BootTask mcp_boot_task() {
  return BootTask{"mcp", [](std::shared_ptr<Core> core, const asio::any_io_executor& executor) {
                    // From now on a change of the server's settings moves the server.
                    core->mcp_hooks.configure.set(configure_mcp);
                    // The core is passed as a parameter, not captured: a coroutine keeps its
                    // parameters in its own frame, while captures would die with this temporary
                    // lambda.
                    base::spawn_detached(
                        executor,
                        [](std::shared_ptr<Core> the_core) -> asio::awaitable<void> {
                          auto on = co_await asio::this_coro::executor;
                          // Port 0 lets the system choose, so the address is built from the port
                          // the handle reports. A failure here is logged and the user-facing
                          // server is still started.
                          auto started = mcp::start_server(on, mcp_server_new(*the_core, true), 0,
                                                           server_config(*the_core));
                          if (started) {
                            std::lock_guard lock(the_core->mcp.mutex);
                            the_core->mcp.agent_url =
                                fmt::format("http://127.0.0.1:{}/mcp", (*started)->port());
                            the_core->mcp.agent_server = std::move(*started);
                          } else {
                            spdlog::error("internal MCP server: {}",
                                          mcp::start_error_text(started.error()));
                          }
                          co_await configure_mcp_within(the_core, start_patience);
                        }(std::move(core)));
                  }};
}

asio::awaitable<void> stop_mcp_servers(std::shared_ptr<Core> core) {
  {
    std::lock_guard lock(core->mcp.mutex);
    // Set before waiting for the flag; otherwise a boot start retrying a taken port could hold up
    // the stop for its full patience.
    core->mcp.stopped = true;
  }
  co_await begin_reconfiguration(*core);
  Reconfiguring running{*core};
  std::unique_ptr<mcp::McpServerHandle> user;
  std::unique_ptr<mcp::McpServerHandle> agent;
  {
    std::lock_guard lock(core->mcp.mutex);
    user = std::move(core->mcp.server);
    agent = std::move(core->mcp.agent_server);
    // Dropped under the same lock as the handle, so no reader finds an address whose server has
    // already been taken away.
    core->mcp.agent_url.reset();
  }
  if (user) {
    co_await user->stop_and_wait(stop_limit);
  }
  if (agent) {
    co_await agent->stop_and_wait(stop_limit);
  }
}

} // namespace lanternix::core
