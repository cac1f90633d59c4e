// The request methods of SSH tunnels' live side: connecting, closing, testing and host-key trust.
// Saving and deleting tunnels belong to the workspace methods.
#pragma once

namespace lanternix::core {

class MethodTable;

// Adds "tunnel.connect", "tunnel.close", "tunnel.test" and "tunnel.trustHostKey".
void add_tunnel_methods(MethodTable& table);

} // namespace lanternix::core
