#include "app/shell.hpp"

#include "core/remote/tablets.hpp"
#include "core/teams/team/team_pull.hpp"

namespace lanternix::app {

ShellHooks program_hooks() {
  ShellHooks hooks;
  hooks.team_pull = core::pull_current_workspace;
  hooks.remote_host_start =
      [](std::shared_ptr<core::Core> started) -> boost::asio::awaitable<core::Rpc<void>> {
    auto host = co_await core::remote_host_start(std::move(started));
    if (!host) {
      co_return std::unexpected(std::move(host.error()));
    }
    co_return core::Rpc<void>{};
  };
  return hooks;
}

Shell::Shell(const ShellContext& shell_context, Runtime& shell_runtime, ShellHooks shell_hooks)
    : context(shell_context), runtime(shell_runtime), hooks(std::move(shell_hooks)),
      methods(std::make_shared<const core::MethodTable>(core::standard_method_table())) {}

} // namespace lanternix::app
