// Who holds the other end of a loopback connection, before lanx sends its token through it.
//
// The MCP server listens on a fixed loopback port. While Lanternix is not running, any other user
// of the computer could listen there and collect the bearer token of whoever connects. The kernel
// names the owner of every TCP socket of this network namespace in /proc/net/tcp and
// /proc/net/tcp6, so lanx looks up the far end of the very connection the token would travel on,
// once it is established and before a byte is sent: a socket that was accepted tells who accepted
// it; one still waiting in a listener's queue belongs to whoever holds that listener, so every
// listener that could have taken the connection must be this user's. When the tables cannot be
// read, or nothing in them matches, the token is not sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace lanternix::cli {

// An IPv6 address, IPv4 ones in their mapped form (::ffff:a.b.c.d), and a port.
struct SocketAddress {
  std::array<unsigned char, 16> ip{};
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// One row of a kernel socket table.
struct TcpSocket {
  SocketAddress local;
  SocketAddress remote;
  int state = 0;           // 0x0A for a listener
  uid_t uid = 0;           // the owner
  unsigned long inode = 0; // 0 for a connection no one has accepted yet
};

// The mapped form (::ffff:a.b.c.d) of the four bytes of an IPv4 address, and whether an address
// has that form.
SocketAddress ipv4_mapped(const unsigned char* v4, std::uint16_t port);
bool is_ipv4_mapped(const SocketAddress& address);

// The address of a numeric IPv4 or IPv6 text; none for anything else.
std::optional<SocketAddress> socket_address(std::string_view ip, int port);

// True for 127.0.0.0/8 and ::1 (also in mapped form).
bool is_loopback(const SocketAddress& address);

// The rows of /proc/net/tcp or /proc/net/tcp6 text; the heading and lines that do not parse are
// skipped.
std::vector<TcpSocket> parse_tcp_table(std::string_view text);

// None when the far end (`peer`) of this process's connection from `local` is held by `uid`;
// else the reason, for the user.
std::optional<std::string> foreign_peer(const std::vector<TcpSocket>& sockets,
                                        const SocketAddress& peer, const SocketAddress& local,
                                        uid_t uid);

// `foreign_peer` over the far end's and the port's listeners' sockets for this process's
// effective user id, asked of the kernel (cli/socket_diag.hpp), else read from this namespace's
// tables; a table that cannot be read is a reason too.
std::optional<std::string> foreign_loopback_peer(const SocketAddress& peer,
                                                 const SocketAddress& local);

} // namespace lanternix::cli
