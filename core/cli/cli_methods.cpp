/*
 * Connects five request names to the code that does the work, and turns each result into a JSON
 * answer or an RPC error. The three handlers whose work blocks wrap it in a job and pass it to
 * on_blocking_pool; setup_cli and install_tools are coroutines and are awaited directly. Handlers
 * copy the core and the scope out of the call, so the work holds its own.
 */
#include "core/cli/cli_methods.hpp"

#include "base/async/blocking.hpp"
#include "core/cli/cli_setup.hpp"
#include "core/cli/tools_install.hpp"
#include "core/cli/tools_status.hpp"
#include "core/core.hpp"
#include "core/dispatch.hpp"

#include <type_traits>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The status work starts Python children: it runs on the blocking pool.
template <typename Job> asio::awaitable<RpcResult> on_blocking_pool(Job job) {
  auto done = co_await base::run_blocking(std::move(job));
  if (!done) {
    // This is a failure of the run itself; an error the job returned is still inside `done` and is
    // handled below.
    co_return std::unexpected(rpc_error("internal", done.error()));
  }
  // install_cli gives an Rpc that may hold an error, uninstall_cli a bare object with no error to
  // ask for, so the branch is chosen by type at compile time.
  if constexpr (std::is_same_v<std::decay_t<decltype(*done)>, json::object>) {
    co_return json::value(std::move(*done));
  } else {
    if (!*done) {
      co_return std::unexpected(std::move(done->error()));
    }
    co_return json::value(std::move(**done));
  }
}

asio::awaitable<RpcResult> tools_status_method(Call& call) {
  auto job = [core = call.core, scope = call.scope] { return tools_status(*core, scope); };
  co_return co_await on_blocking_pool(std::move(job));
}

asio::awaitable<RpcResult> cli_install(Call& call) {
  auto job = [core = call.core, scope = call.scope] { return install_cli(*core, scope); };
  co_return co_await on_blocking_pool(std::move(job));
}

asio::awaitable<RpcResult> cli_uninstall(Call& call) {
  auto job = [core = call.core, scope = call.scope] { return uninstall_cli(*core, scope); };
  co_return co_await on_blocking_pool(std::move(job));
}

asio::awaitable<RpcResult> cli_setup(Call& call) {
  auto core = call.core;
  auto scope = call.scope;
  auto done = co_await setup_cli(std::move(core), std::move(scope));
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  co_return json::value(std::move(*done));
}

asio::awaitable<RpcResult> tools_install(Call& call) {
  auto core = call.core;
  auto scope = call.scope;
  auto status = co_await install_tools(std::move(core), std::move(scope));
  co_return json::value(std::move(status));
}

} // namespace

void add_cli_methods(MethodTable& table) {
  table.add("tools.status", tools_status_method);
  table.add("tools.install", tools_install);
  table.add("cli.install", cli_install);
  table.add("cli.uninstall", cli_uninstall);
  table.add("cli.setup", cli_setup);
}

} // namespace lanternix::core
