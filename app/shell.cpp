#include "app/shell.hpp"

#include "core/teams/team/team_pull.hpp"

namespace lanternix::app {

ShellHooks program_hooks() {
  ShellHooks hooks;
  hooks.team_pull = core::pull_current_workspace;
  return hooks;
}

Shell::Shell(const ShellContext& shell_context, Runtime& shell_runtime, ShellHooks shell_hooks)
    : context(shell_context), runtime(shell_runtime), hooks(std::move(shell_hooks)),
      methods(std::make_shared<const core::MethodTable>(core::standard_method_table())) {}

} // namespace lanternix::app
