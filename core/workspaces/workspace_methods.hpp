// The request methods of the workspace family: the tree, team settings, environments, saved
// connections, tunnels and pipelines, moving and copying.
#pragma once

namespace lanternix::core {

class MethodTable;

void add_workspace_methods(MethodTable& table);

} // namespace lanternix::core
