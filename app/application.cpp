#include "app/application.hpp"

#include "app/boot.hpp"
#include "app/crash_report.hpp"
#include "app/deep_links.hpp"
#include "app/event_bridge.hpp"
#include "app/gui_thread.hpp"
#include "app/logging.hpp"
#include "app/main_window.hpp"
#include "app/page_notices.hpp"
#include "app/single_instance.hpp"
#include "app/tray.hpp"
#include "app/updater.hpp"
#include "base/app_id.hpp"
#include "base/instance_lock.hpp"
#include "core/core.hpp"
#include "core/core_stop.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <glib-unix.h>
#include <iostream>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <thread>

namespace lanternix::app {

namespace json = boost::json;

namespace {

struct Program {
  StartOptions options;
  std::shared_ptr<Shell> shell;
  std::vector<std::string> own_arguments;
  // The data folder this process holds the lock of, when it could be made.
  std::optional<std::filesystem::path> own_folder;
  bool set_up = false;
};

// Creates the managed states, the tray and the window, starts the core, wires deep links.
std::expected<void, std::string> setup_hook(const std::shared_ptr<Shell>& shell) {
  create_updates(shell);
  auto tray = build_tray(shell);
  if (!tray) {
    return std::unexpected(tray.error());
  }
  shell->tray = std::move(*tray);
  if (auto window = build_main_window(shell); !window) {
    return window;
  }
  start_core(shell);
  register_link_schemes(*shell);
  if (!shell->start_links.empty()) {
    start_links_task(shell, shell->start_links);
  }
  return {};
}

void on_startup(GApplication*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  // The program lives in the tray; closing the window does not end it.
  g_application_hold(G_APPLICATION(program.shell->application));
  if (auto link = link_in_arguments(program.own_arguments, program.shell->context.link_schemes)) {
    program.shell->start_links.push_back(*link);
  }
  auto done = setup_hook(program.shell);
  if (!done) {
    std::fprintf(stderr, "error while building Lanternix: %s\n", done.error().c_str());
    std::abort();
  }
  program.set_up = true;
  if (program.own_folder) {
    listen_for_later_starts(program.shell, *program.own_folder);
  }
  if (program.options.after_setup) {
    program.options.after_setup(program.shell);
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    return 0; // the own start's arguments were read before the application ran
  }
  int count = 0;
  char** argv = g_application_command_line_get_arguments(line, &count);
  std::vector<std::string> arguments(argv, argv + count);
  g_strfreev(argv);
  on_second_instance(program.shell, arguments);
  return 0;
}

gboolean quit_on_signal(gpointer data) {
  spdlog::info("asked to stop; quitting");
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

std::expected<ShellContext, std::string> build_context_on_own_thread() {
  std::optional<ShellContext> context;
  auto thread = StackThread::start(worker_stack_size,
                                   [&context] { context = make_shell_context(embedded_assets); });
  if (!thread) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  }
  thread->join();
  return std::move(*context);
}

// Drops this reference to the core and waits, while the workers still run, until every task
// that held it has let go (the last destroys it, with the reactor still there); false when one
// still holds it at the limit.
bool let_go_of_core(std::shared_ptr<core::Core> core, std::chrono::milliseconds limit) {
  std::weak_ptr<core::Core> left = core;
  core.reset();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!left.expired()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace

int run_program(int argc, char** argv, StartOptions options) {
  install_logging();
  if (sodium_init() < 0) {
    std::fprintf(stderr, "Lanternix: no secure random source\n");
    return 1;
  }
  // A start on a data folder another Lanternix runs on hands its arguments to that one and ends.
  std::vector<std::string> own_arguments(argv, argv + argc);
  FolderClaim claim;
  const auto folder = app_data_dir(base::app_identifier);
  if (folder) {
    claim = claim_data_folder(*folder, own_arguments);
    if (claim.other_runs) {
      return claim.handed_over ? 0 : 1;
    }
  }
  // Only the program that holds the folder reads and writes its crash reports.
  std::optional<std::filesystem::path> previous_crash;
  if (claim.lock) {
    previous_crash = take_previous_crash(*folder);
    install_crash_report(*folder);
  }
  auto runtime = Runtime::start(std::max(2u, std::thread::hardware_concurrency()));
  if (!runtime) {
    std::fprintf(stderr, "Lanternix: the runtime could not start: %s\n", runtime.error().c_str());
    return 1;
  }
  auto context = build_context_on_own_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }

  Program program{std::move(options), nullptr, std::move(own_arguments)};
  if (claim.lock) {
    program.own_folder = *folder;
  }
  program.shell = std::make_shared<Shell>(*context, **runtime, program.options.hooks);
  if (previous_crash) {
    spdlog::warn("the last run stopped unexpectedly; its report is in {}",
                 previous_crash->string());
    add_page_notice(*program.shell, json::object{{"kind", "stoppedUnexpectedly"},
                                                 {"log", previous_crash->string()}});
  }
  GtkApplication* application =
      gtk_application_new(context->identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  program.shell->application = application;
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), &program);
  g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &program);
  // Still on the GUI thread, as the loop ends: nothing posted from here on waits for it.
  g_signal_connect(application, "shutdown",
                   G_CALLBACK(+[](GApplication*, gpointer) { close_gui_queue(); }), nullptr);
  // The session ending (log-out, shut-down) sends SIGTERM: quit through the loop like the menu.
  const guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, application);
  const guint on_interrupt = g_unix_signal_add(SIGINT, quit_on_signal, application);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_source_remove(on_term);
  g_source_remove(on_interrupt);

  // The GUI loop has ended: work for it fails at once from now on, and what still waited is
  // dropped, so no worker waits for it. Requests still waiting for a boot learn that none will
  // come; then the workers stop.
  close_gui_queue();
  program.shell->slot.close();
  std::shared_ptr<core::Core> core = program.shell->slot.release_core();
  // The core's families stop before the workers do (core_stop.hpp): turns and children, the MCP
  // servers (a call still running given a moment), the database clients and tunnels. A stuck one
  // never holds the exit.
  if (core && !core::stop_core_before_exit(core, (*runtime)->executor(), std::chrono::seconds(4))) {
    spdlog::warn("the core did not stop in time at exit");
  }
  // The tasks the families' stop does not end (a Claude Code probe on the blocking pool, a page
  // request still answering) finish on the running workers; had the workers stopped first, a task
  // suspended there would keep the core past the store's close and the vault key's wipe. A task
  // that does not end in time is left to the process's end.
  if (core && !let_go_of_core(std::move(core), std::chrono::seconds(2))) {
    spdlog::warn("the core is still held by a task at exit");
  }
  (*runtime)->stop();
  if (program.set_up) {
    core::runtime_file_cleanup();
  }
  if (program.own_folder) {
    std::error_code ignored;
    std::filesystem::remove(base::instance_socket_path(*program.own_folder), ignored);
  }
  // The GUI objects are left to the process's end: tearing them down here would only race the
  // web view's own processes.
  std::fflush(nullptr);
  restart_if_installed();
  std::_Exit(status);
}

} // namespace lanternix::app
