/*
 * Decides from the kernel's socket rows whether the far end of a connection is held by a given
 * user, and words the reason when it is not. foreign_loopback_peer gathers the rows, from
 * peer_sockets or else by running the /proc tables through parse_tcp_table, and foreign_peer
 * judges them without any I/O. Addresses of both families are first brought to one 16-byte form,
 * so a plain comparison works across the two tables. The functions share no state, and an empty
 * set of rows yields a reason, not a pass.
 */
#include "cli/peer_owner.hpp"

#include "base/files.hpp"
#include "cli/socket_diag.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace lanternix::cli {

namespace {

constexpr int listening = 0x0A;
constexpr std::array<unsigned char, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Accepts the text only as a whole: an empty field, a trailing character or a value too large for
// Number gives none, so a port of 1FFFF is refused rather than cut.
template <typename Number> std::optional<Number> hex_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "0100007F:1CE2" or 32 hexadecimal digits and a port: the kernel prints each 32-bit word of the
// address as this machine holds it in memory, so the bytes are the word's own bytes.
std::optional<SocketAddress> table_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = hex_number<std::uint16_t>(text.substr(colon + 1));
  const std::string_view ip = text.substr(0, colon);
  if (!port || (ip.size() != 8 && ip.size() != 32)) {
    return std::nullopt;
  }
  unsigned char bytes[16];
  for (std::size_t word = 0; word * 8 < ip.size(); ++word) {
    const auto value = hex_number<std::uint32_t>(ip.substr(word * 8, 8));
    if (!value) {
      return std::nullopt;
    }
    // Copying the word's memory undoes the kernel's printing. On a little-endian machine 0100007F
    // is the number 0x0100007F, held as 7F 00 00 01, so 127.0.0.1. The port is printed as a plain
    // number and needs no such step: 1CE2 is 7394.
    std::memcpy(bytes + word * 4, &*value, 4);
  }
  if (ip.size() == 8) {
    return ipv4_mapped(bytes, *port);
  }
  SocketAddress address;
  std::copy(bytes, bytes + 16, address.ip.begin());
  address.port = *port;
  return address;
}

bool is_wildcard(const SocketAddress& address) {
  const auto zeros = [](auto first, auto last) {
    return std::all_of(first, last, [](unsigned char b) { return b == 0; });
  };
  const bool v6_any = zeros(address.ip.begin(), address.ip.end());
  const bool v4_any = is_ipv4_mapped(address) && zeros(address.ip.begin() + 12, address.ip.end());
  return v6_any || v4_any;
}

std::string shown(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv4_mapped(address)) {
    ::inet_ntop(AF_INET, address.ip.data() + 12, text, sizeof text);
    return fmt::format("{}:{}", text, address.port);
  }
  ::inet_ntop(AF_INET6, address.ip.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, address.port);
}

} // namespace

SocketAddress ipv4_mapped(const unsigned char* v4, std::uint16_t port) {
  SocketAddress address;
  std::ranges::copy(mapped_prefix, address.ip.begin());
  std::copy(v4, v4 + 4, address.ip.begin() + 12);
  address.port = port;
  return address;
}

bool is_ipv4_mapped(const SocketAddress& address) {
  return std::equal(mapped_prefix.begin(), mapped_prefix.end(), address.ip.begin());
}

std::optional<SocketAddress> socket_address(std::string_view ip, int port) {
  if (port < 0 || port > 0xFFFF) {
    return std::nullopt;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    return ipv4_mapped(v4, static_cast<std::uint16_t>(port));
  }
  SocketAddress address;
  if (::inet_pton(AF_INET6, text.c_str(), address.ip.data()) != 1) {
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

bool is_loopback(const SocketAddress& address) {
  if (is_ipv4_mapped(address)) {
    return address.ip[12] == 127;
  }
  constexpr std::array<unsigned char, 16> v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return address.ip == v6_loopback;
}

std::vector<TcpSocket> parse_tcp_table(std::string_view text) {
  std::vector<TcpSocket> sockets;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The cap matters for a last line without a newline, where end + 1 would be one past the size
    // and removing that many is undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string_view> fields;
    while (fields.size() < 10) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        break;
      }
      line.remove_prefix(start);
      const auto stop = std::min(line.find(' '), line.size());
      fields.push_back(line.substr(0, stop));
      line.remove_prefix(stop);
    }
    if (fields.size() < 10) {
      continue;
    }
    const auto local = table_address(fields[1]);
    const auto remote = table_address(fields[2]);
    const auto state = hex_number<int>(fields[3]);
    uid_t uid = 0;
    unsigned long inode = 0;
    const auto number = [](std::string_view field, auto& value) {
      const auto [at, error] = std::from_chars(field.data(), field.data() + field.size(), value);
      return error == std::errc() && at == field.data() + field.size();
    };
    // The heading drops out here, as its second field holds no colon. State is hexadecimal but uid
    // and inode are decimal, hence the two parsers.
    if (local && remote && state && number(fields[7], uid) && number(fields[9], inode)) {
      sockets.push_back(TcpSocket{*local, *remote, *state, uid, inode});
    }
  }
  return sockets;
}

std::optional<std::string> foreign_peer(const std::vector<TcpSocket>& sockets,
                                        const SocketAddress& peer, const SocketAddress& local,
                                        uid_t uid) {
  const auto refusal = [&](std::string_view why) {
    return fmt::format("lanx did not send its token to {}: {}. Is Lanternix running?", shown(peer),
                       why);
  };
  // The far end sees the connection the other way round. With the server on port 7466 and our end
  // on 50000, the wanted row has local 7466 and remote 50000; our own row has the reverse and does
  // not match.
  const auto far_end = std::ranges::find_if(sockets, [&](const TcpSocket& socket) {
    return socket.state != listening && socket.local == peer && socket.remote == local;
  });
  if (far_end != sockets.end() && far_end->inode != 0) {
    if (far_end->uid != uid) {
      return refusal(
          fmt::format("the program that answered belongs to another user (uid {})", far_end->uid));
    }
    return std::nullopt;
  }
  bool found = false;
  // One fitting listener of another user is enough to refuse, even after one of our own was found:
  // several sockets can listen on a port, and the rows do not tell which will accept.
  for (const auto& socket : sockets) {
    if (socket.state != listening || socket.local.port != peer.port ||
        !(socket.local.ip == peer.ip || is_wildcard(socket.local))) {
      continue;
    }
    if (socket.uid != uid) {
      return refusal(fmt::format("the port is held by another user (uid {})", socket.uid));
    }
    found = true;
  }
  if (!found) {
    return refusal("no listening socket of this user was found there");
  }
  return std::nullopt;
}

std::optional<std::string> foreign_loopback_peer(const SocketAddress& peer,
                                                 const SocketAddress& local) {
  // An answer from peer_sockets is final even when it holds no rows; the tables are read only when
  // there is no answer.
  if (auto asked = peer_sockets(peer, local)) {
    return foreign_peer(*asked, peer, local, ::geteuid());
  }
  std::vector<TcpSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (::access(table, F_OK) != 0 && errno == ENOENT) {
      continue; // a kernel without that address family has no such sockets either
    }
    auto text = base::read_file(table);
    if (!text) {
      return fmt::format("lanx did not send its token to {}: it cannot tell who listens there "
                         "({})",
                         shown(peer), text.error());
    }
    auto rows = parse_tcp_table(*text);
    // Both tables are judged together, since an IPv6 wildcard listener can also take IPv4
    // connections, whose sockets then stand in tcp6 in mapped form.
    sockets.insert(sockets.end(), rows.begin(), rows.end());
  }
  return foreign_peer(sockets, peer, local, ::geteuid());
}

} // namespace lanternix::cli
