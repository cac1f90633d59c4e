// The sockets `foreign_peer` (cli/peer_owner.hpp) judges, asked of the kernel one by one.
//
// /proc/net/tcp lists every TCP socket, and printing it walks the kernel's whole connection hash,
// however few sockets there are: a few milliseconds per read, for every request lanx sends. The
// kernel's socket-diagnostics netlink interface (the one `ss` uses) answers for exactly the
// sockets asked about: the far end of one connection, found by its addresses, and the listeners
// of one port. Their rows are those of the tables, so the judgement stays the same.
#pragma once

#include "cli/peer_owner.hpp"

#include <optional>
#include <vector>

namespace lanternix::cli {

// Every listener of the peer's port, IPv4 and IPv6, then the socket at the far end of this
// process's connection from `local` to `peer` when it exists; none when the kernel does not
// answer (no diagnostics module), so that the caller reads the tables instead.
std::optional<std::vector<TcpSocket>> peer_sockets(const SocketAddress& peer,
                                                   const SocketAddress& local);

} // namespace lanternix::cli
