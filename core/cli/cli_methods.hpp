// The request methods of the command-line companion and the helper tools.
#pragma once

namespace lanternix::core {

class MethodTable;

// "cli.install", "cli.uninstall", "cli.setup", "tools.status", "tools.install".
void add_cli_methods(MethodTable& table);

} // namespace lanternix::core
