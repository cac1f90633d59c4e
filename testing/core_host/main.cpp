// lanternix-core-host --data DIR [--port N] [--save-dir DIR] [--agent] [--teams] [--print-links]:
// a core on DIR served over the development bridge on 127.0.0.1, for front-end work in a plain
// browser and for tests. Not part of the shipped program. With --save-dir, the save dialog
// answers the proposed file name in that folder instead of being cancelled. With --agent, the
// core starts the agent's own MCP server and looks for Claude Code as the program does at boot;
// the user-facing MCP server stays off until a test turns it on. Its stored port is always one of
// the test suite's own, leased while the host runs, so no host ever listens on the product's
// default port, not even when a test's "mcp.configure" fails and the port stored before comes
// back. With --teams, the core reaches the team cloud and keeps pulling its
// team workspaces, as the program does at boot (the cloud's address comes from LANTERNIX_CLOUD
// where LANTERNIX_ALLOW_ENV allows it). With --print-links, every link the core opens is printed
// as a line "open {url}" (see HostDesktop). A development run may put a scripted recogniser behind
// the real speech service (see scripted_speech.hpp).
//
// The first line on standard output is "bridge http://127.0.0.1:{port}/{secret}"; the process
// ends cleanly on SIGTERM or SIGINT.
#include "base/async/blocking.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/background.hpp"
#include "core/cli/cli_setup.hpp"
#include "core/core.hpp"
#include "core/core_stop.hpp"
#include "core/dispatch.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/remote/tablets.hpp"
#include "core/teams/team/team_refresh.hpp"
#include "engines/sql/mysql_conn.hpp"
#include "testing/core_host/bridge_server.hpp"
#include "testing/core_host/host_desktop.hpp"
#include "testing/core_host/scripted_speech.hpp"
#include "testing/core_settings/own_mcp_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sodium.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t default_port = 7477;
constexpr int worker_count = 4;
constexpr auto stop_limit = std::chrono::seconds(10);

struct Options {
  std::string data_dir;
  std::uint16_t port = default_port;
  std::optional<std::filesystem::path> save_dir;
  bool agent = false;
  bool teams = false;
  bool print_links = false;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--agent") {
      options.agent = true;
      continue;
    }
    if (arg == "--teams") {
      options.teams = true;
      continue;
    }
    if (arg == "--print-links") {
      options.print_links = true;
      continue;
    }
    if (i + 1 >= argc) {
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--save-dir") {
      options.save_dir = std::filesystem::path(value);
    } else if (arg == "--port") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (options.data_dir.empty()) {
    return std::nullopt;
  }
  return options;
}

} // namespace

int main(int argc, char** argv) {
  using namespace lanternix;
  auto options = read_options(argc, argv);
  if (!options) {
    std::cerr << "usage: lanternix-core-host --data DIR [--port N] [--save-dir DIR] [--agent] "
                 "[--teams] [--print-links]\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "core host: no secure random source\n";
    return 1;
  }
  // The runtime is made first and destroyed last: the core and the bridge hold sockets, pipes and
  // timers registered with its reactor (core_stop.hpp).
  boost::asio::io_context io;
  auto own_mcp_port = testing::store_own_mcp_port(options->data_dir);
  if (!own_mcp_port) {
    std::cerr << "core host: settings: " << own_mcp_port.error() << "\n";
    return 1;
  }
  auto sink = std::make_shared<testing::BridgeSink>();
  auto core = core::open_core(
      options->data_dir, sink,
      std::make_shared<testing::HostDesktop>(options->save_dir, options->print_links));
  if (!core) {
    std::cerr << "core failed to start: " << core.error() << "\n";
    return 1;
  }
  if (auto scripted = testing::install_scripted_speech(**core); !scripted) {
    std::cerr << "core host: scripted speech: " << scripted.error() << "\n";
    return 1;
  }

  auto table = std::make_shared<const core::MethodTable>(core::standard_method_table());
  auto server = testing::BridgeServer::start(io.get_executor(), *core, table, sink,
                                             testing::new_bridge_secret(), options->port);
  if (!server) {
    std::cerr << "core host: cannot listen: " << server.error() << "\n";
    return 1;
  }
  std::cout << "bridge " << (*server)->address() << std::endl;
  if (options->agent) {
    {
      std::unique_lock lock((*core)->prefs_mutex);
      (*core)->prefs.mcp_enabled = false;
    }
    core::start_background_tasks(
        *core, io.get_executor(),
        {core::cli_config_boot_task(), core::mcp_boot_task(), core::claude_status_boot_task()});
  }
  if (options->teams) {
    core::start_background_tasks(*core, io.get_executor(), {core::team_refresh_boot_task()});
  }
  // As the program's boot does: paired tablets reach the computer again after a restart.
  boost::asio::co_spawn(io, core::start_remote_if_enabled(*core), boost::asio::detached);

  // A signal ends the host as the program ends: no more requests, the core's families stopped on
  // the running workers (at most `stop_limit`: what is left then goes with the reactor), then the
  // workers.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  boost::asio::steady_timer stop_limit_timer(io);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->close();
    // On a strand, as the program's stop: its waits with a limit race on many workers.
    boost::asio::co_spawn(boost::asio::make_strand(io), core::stop_core(*core),
                          [&io](const std::exception_ptr&) { io.stop(); });
    stop_limit_timer.expires_after(stop_limit);
    stop_limit_timer.async_wait([&io](const boost::system::error_code& error) {
      if (!error) {
        io.stop();
      }
    });
  });

  std::vector<std::thread> workers;
  for (int i = 1; i < worker_count; ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& worker : workers) {
    worker.join();
  }
  // What a stopped task still awaits on the blocking pool finishes now, and its wake-up is queued
  // on the stopped reactor instead of reaching one that is gone.
  base::blocking_pool().join();
  // The MySQL connections' own threads may still hold work that would complete into the reactor.
  engines::stop_mysql_driver_threads();
  // The core goes while the reactor still exists; a task the workers dropped may still hold it,
  // and then it goes with that task as the reactor is destroyed.
  server->reset();
  core->reset();
  return 0;
}
