#include "app/updater.hpp"

#include "app/event_bridge.hpp"
#include "app/main_window.hpp"
#include "app/shell.hpp"
#include "app/updates/install.hpp"
#include "base/files.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace {

struct Restart {
  std::mutex mutex;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::atomic<bool> wanted{false};
};

Restart& restart_plan() {
  static Restart plan;
  return plan;
}

// This start's arguments as the kernel holds them (argv[0] first).
std::vector<std::string> start_arguments() {
  std::vector<std::string> arguments;
  auto text = base::read_file("/proc/self/cmdline");
  if (!text) {
    return arguments;
  }
  std::size_t start = 0;
  while (start < text->size()) {
    const auto end = text->find('\0', start);
    arguments.push_back(text->substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return arguments;
}

} // namespace

void create_updates(const std::shared_ptr<Shell>& shell) {
  const auto format = updates::package_format();
  const auto program = updates::running_program();
  {
    auto& plan = restart_plan();
    std::lock_guard lock(plan.mutex);
    plan.program = program;
    plan.arguments = start_arguments();
  }
  std::weak_ptr<Shell> weak = shell;
  UpdatesOptions options;
  options.emit = [weak](const boost::json::value& status) {
    if (auto alive = weak.lock()) {
      send_core_event(alive, "app.update", status);
    }
  };
  options.version = shell->context.version;
  options.notice = [format] { return updates::not_installed_notice(format); };
  options.checks_on_its_own = updates::checks_on_its_own(format);
  options.build_updater = [program]() -> std::unique_ptr<updates::UpdaterService> {
    return std::make_unique<updates::FeedUpdater>(updates::updater_settings(), program);
  };
  options.restart = [weak] {
    restart_plan().wanted = true;
    if (auto alive = weak.lock()) {
      quit_shell(alive);
    }
  };
  shell->updates.emplace(std::move(options));
  boost::asio::co_spawn(shell->runtime.executor(), shell->updates->check_task(CheckTimes{}),
                        boost::asio::detached);
}

void restart_if_installed() {
  auto& plan = restart_plan();
  if (!plan.wanted) {
    return;
  }
  std::lock_guard lock(plan.mutex);
  const auto failed = updates::restart_program(plan.program, plan.arguments);
  spdlog::error("restart after the update failed: {}", failed);
}

} // namespace lanternix::app
