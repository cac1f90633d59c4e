#include "cli/socket_diag.hpp"

#include "base/process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lanternix::cli {
namespace {

constexpr unsigned listen_state = 10; // TCP_LISTEN, 0x0A in the tables
// An address of a diagnostics row: IPv4 ones in their mapped form, as the tables give them.
SocketAddress row_address(int family, const __be32* ip, __be16 port) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(ip);
  if (family == AF_INET) {
    return ipv4_mapped(bytes, ntohs(port));
  }
  SocketAddress address;
  std::copy(bytes, bytes + 16, address.ip.begin());
  address.port = ntohs(port);
  return address;
}

// The address as a request names it: four bytes for IPv4, sixteen for IPv6.
void request_address(const SocketAddress& address, __be32* ip, __be16* port) {
  const std::size_t offset = is_ipv4_mapped(address) ? 12 : 0;
  std::memcpy(ip, address.ip.data() + offset, address.ip.size() - offset);
  *port = htons(address.port);
}

inet_diag_req_v2 tcp_request(int family, unsigned states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<__u8>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = states;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The rows the kernel answers to one request: a lookup by addresses (none found: no rows) or,
// with `dump`, every socket the request's family, states and port select.
std::optional<std::vector<TcpSocket>> ask(const inet_diag_req_v2& request, bool dump) {
  const base::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) {
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::vector<TcpSocket> rows;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        return rows;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // A lookup finds no socket with those addresses; a dump that fails has no one to ask.
        if (!dump && error->error == -ENOENT) {
          return rows;
        }
        return std::nullopt;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      rows.push_back(TcpSocket{
          row_address(row->idiag_family, row->id.idiag_src, row->id.idiag_sport),
          row_address(row->idiag_family, row->id.idiag_dst, row->id.idiag_dport), row->idiag_state,
          static_cast<uid_t>(row->idiag_uid), static_cast<unsigned long>(row->idiag_inode)});
      if (!dump) {
        return rows;
      }
    }
  }
}

} // namespace

std::optional<std::vector<TcpSocket>> peer_sockets(const SocketAddress& peer,
                                                   const SocketAddress& local) {
  // The listeners first: a kernel without the diagnostics module answers a lookup as it answers
  // one that finds nothing, but refuses a dump.
  std::vector<TcpSocket> sockets;
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 listeners = tcp_request(family, 1u << listen_state);
    listeners.id.idiag_sport = htons(peer.port);
    auto rows = ask(listeners, true);
    if (!rows) {
      return std::nullopt;
    }
    sockets.insert(sockets.end(), rows->begin(), rows->end());
  }
  // The far end's own socket: its local address is our peer, its remote one ours.
  inet_diag_req_v2 far_end = tcp_request(is_ipv4_mapped(peer) ? AF_INET : AF_INET6, ~0u);
  request_address(peer, far_end.id.idiag_src, &far_end.id.idiag_sport);
  request_address(local, far_end.id.idiag_dst, &far_end.id.idiag_dport);
  auto found = ask(far_end, false);
  if (!found) {
    return std::nullopt;
  }
  sockets.insert(sockets.end(), found->begin(), found->end());
  return sockets;
}

} // namespace lanternix::cli
