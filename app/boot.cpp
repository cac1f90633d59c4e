#include "app/boot.hpp"

#include "app/desktop_services.hpp"
#include "app/event_bridge.hpp"
#include "app/shell.hpp"
#include "app/tray.hpp"
#include "base/async/blocking.hpp"
#include "core/background.hpp"
#include "core/core.hpp"
#include "core/store/kv.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <glib.h>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace asio = boost::asio;

namespace {

using BootOutcome = std::expected<std::shared_ptr<core::Core>, std::string>;

BootOutcome boot_open(const std::shared_ptr<Shell>& shell) {
  auto dir = app_data_dir(shell->context.identifier);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  auto sink = std::make_shared<ShellEvents>(shell);
  auto desktop = std::make_shared<ShellDesktop>(shell);
  return core::open_core(*dir, std::move(sink), std::move(desktop));
}

// Tablets reach the computer again after a restart when the user had turned remote access on.
asio::awaitable<void> start_remote_if_enabled(const std::shared_ptr<Shell>& shell,
                                              const std::shared_ptr<core::Core>& core) {
  if (core::kv_flag(core->store, "remote_enabled") != true || !shell->hooks.remote_host_start) {
    co_return;
  }
  auto started = co_await shell->hooks.remote_host_start(core);
  if (!started) {
    spdlog::warn("remote host: {}", started.error().message);
  }
}

asio::awaitable<void> boot_core(std::shared_ptr<Shell> shell) {
  auto job = [shell] { return boot_open(shell); };
  auto opened = co_await base::run_blocking(std::move(job));
  BootOutcome outcome = opened ? std::move(*opened) : BootOutcome(std::unexpected(opened.error()));
  if (!outcome) {
    spdlog::error("core failed to start: {}", outcome.error());
    shell->slot.set_failed(outcome.error());
    relabel_tray(shell);
    co_return;
  }
  auto core = std::move(*outcome);
  co_await start_remote_if_enabled(shell, core);
  core::start_background_tasks(core, shell->runtime.executor(), core::boot_tasks());
  shell->slot.set_ready(std::move(core));
  relabel_tray(shell);
}

} // namespace

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') {
    return std::unexpected(std::string("no data directory for this user"));
  }
  return std::filesystem::path(base) / identifier;
}

void start_core(const std::shared_ptr<Shell>& shell) {
  asio::co_spawn(shell->runtime.executor(), boot_core(shell), asio::detached);
}

} // namespace lanternix::app
