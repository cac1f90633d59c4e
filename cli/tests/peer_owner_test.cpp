// lanx sends its token only to a loopback listener of its own user: the reading of the kernel's
// socket tables, its answers for the sockets of one connection, the decision over them, and the
// whole client against a listener run by another user (the test's listener drops to uid 65534 when
// the test runs as root).
#include "cli/mcp_client.hpp"
#include "cli/peer_owner.hpp"
#include "cli/socket_diag.hpp"
#include "testing/harness/required.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanternix::cli {
namespace {

constexpr uid_t other_uid = 65534;

SocketAddress at(std::string_view ip, int port) {
  return socket_address(ip, port).value();
}

// One row as the kernel prints it: slot, addresses, state, queues, timers, uid, timeout, inode.
std::string table_row(std::string_view local, std::string_view remote, std::string_view state,
                      int uid, int inode) {
  return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:5} 0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     local, remote, state, uid, inode);
}

TEST(LanxPeerOwner, ReadsTheKernelsTables) {
  const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                              "retrnsmt   uid  timeout inode\n";
  const auto rows = parse_tcp_table(
      heading + table_row("0100007F:1D2A", "00000000:0000", "0A", 1000, 4242) +
      table_row("0100007F:1D2A", "0100007F:9C2A", "01", 1000, 0) + "   2: garbage\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, at("127.0.0.1", 7466));
  EXPECT_EQ(rows[0].state, 0x0A);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].remote, at("127.0.0.1", 39978));
  const auto six =
      parse_tcp_table(heading + table_row("00000000000000000000000001000000:1D2A",
                                          "00000000000000000000000000000000:0000", "0A", 0, 77));
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].local, at("::1", 7466));
  EXPECT_TRUE(is_loopback(at("127.3.2.1", 1)));
  EXPECT_TRUE(is_loopback(at("::1", 1)));
  EXPECT_FALSE(is_loopback(at("10.0.0.1", 1)));
  EXPECT_FALSE(socket_address("localhost", 1).has_value());
}

// What the kernel answers for one connection, IPv4 and IPv6: the port's listener, then the far
// end, without a file while it waits to be accepted and with one after.
TEST(LanxPeerOwner, TheKernelNamesTheFarEndAndTheListener) {
  for (const bool six : {false, true}) {
    const int family = six ? AF_INET6 : AF_INET;
    const std::string_view loopback = six ? "::1" : "127.0.0.1";
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (six) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&bound);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&bound);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    }
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&bound), length), 0);
    sockaddr_storage mine{};
    socklen_t mine_length = sizeof mine;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_length), 0);
    const auto port_of = [&](const sockaddr_storage& address) {
      return ntohs(six ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                       : reinterpret_cast<const sockaddr_in&>(address).sin_port);
    };
    const SocketAddress peer = at(loopback, port_of(bound));
    const SocketAddress local = at(loopback, port_of(mine));

    const auto shown = [&] {
      auto sockets = peer_sockets(peer, local);
      EXPECT_TRUE(sockets.has_value());
      std::vector<std::string> rows;
      for (const auto& socket : sockets.value_or(std::vector<TcpSocket>{})) {
        rows.push_back(fmt::format("{} {} {} {}", socket.state, socket.remote == local,
                                   socket.uid == ::geteuid(), socket.inode != 0));
      }
      return rows;
    };
    // Waiting in the listener's queue, the far end has no file yet.
    EXPECT_EQ(shown(), (std::vector<std::string>{"10 false true true", "1 true true false"}))
        << loopback;
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(shown(), (std::vector<std::string>{"10 false true true", "1 true true true"}))
        << loopback;
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
}

TEST(LanxPeerOwner, TheFarEndMustBeThisUsers) {
  const SocketAddress server = at("127.0.0.1", 7466);
  const SocketAddress client = at("127.0.0.1", 40000);
  const auto listener = [&](SocketAddress where, uid_t uid) {
    return TcpSocket{where, at("0.0.0.0", 0), 0x0A, uid, 11};
  };
  const auto far_end = [&](uid_t uid, unsigned long inode) {
    return TcpSocket{server, client, 0x01, uid, inode};
  };
  const TcpSocket near_end{client, server, 0x01, 1000, 12};
  struct Case {
    std::vector<TcpSocket> sockets;
    std::string refusal; // "" when the token may go, else a part of the reason
  };
  const Case cases[] = {
      {{listener(server, 1000), far_end(1000, 0), near_end}, ""},
      {{listener(server, 1000), far_end(1000, 13), near_end}, ""},
      {{listener(at("0.0.0.0", 7466), 1000), far_end(1000, 0), near_end}, ""},
      {{listener(server, 65534), far_end(65534, 0), near_end}, "another user (uid 65534)"},
      // Accepted by another user's program, whoever listens.
      {{listener(server, 1000), far_end(65534, 13), near_end}, "another user (uid 65534)"},
      // Waiting in a queue while another user also listens where it could have landed.
      {{listener(server, 1000), listener(at("::", 7466), 65534), far_end(1000, 0), near_end},
       "another user (uid 65534)"},
      {{near_end}, "no listening socket of this user"},
      {{listener(at("127.0.0.2", 7466), 1000), near_end}, "no listening socket of this user"},
  };
  for (const auto& each : cases) {
    const auto refusal = foreign_peer(each.sockets, server, client, 1000);
    if (each.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value()) << each.refusal;
      EXPECT_NE(refusal->find(each.refusal), std::string::npos) << *refusal;
      EXPECT_TRUE(refusal->starts_with("lanx did not send its token to 127.0.0.1:7466"))
          << *refusal;
    }
  }
}

// A loopback listener in a child process, as another user or as this one. It accepts at once or
// only when told to, and then hands back every byte it received until the far side closed or a
// request's head was complete.
class Listener {
public:
  Listener(bool as_other_user, bool accept_at_once) {
    int port_pipe[2];
    int go_pipe[2];
    int bytes_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(go_pipe) != 0 || ::pipe(bytes_pipe) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(go_pipe[1]);
      ::close(bytes_pipe[0]);
      serve(as_other_user, accept_at_once, port_pipe[1], go_pipe[0], bytes_pipe[1]);
    }
    ::close(port_pipe[1]);
    ::close(go_pipe[0]);
    ::close(bytes_pipe[1]);
    go_ = go_pipe[1];
    bytes_ = bytes_pipe[0];
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) == sizeof port) {
      port_ = port;
    }
    ::close(port_pipe[0]);
  }
  ~Listener() {
    ::close(go_);
    ::close(bytes_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

  // Lets a waiting listener accept, then everything it was sent.
  std::string received() {
    ::close(go_);
    go_ = -1;
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(bytes_, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

private:
  // System calls only: this runs in a child forked from a process that may have threads.
  [[noreturn]] static void serve(bool as_other_user, bool accept_at_once, int port_out, int go_in,
                                 int bytes_out) {
    if (as_other_user && (::setgid(other_uid) != 0 || ::setuid(other_uid) != 0)) {
      ::_exit(1);
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 4) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::_exit(1);
    }
    const std::uint16_t port = ntohs(address.sin_port);
    (void)!::write(port_out, &port, sizeof port);
    char ignored;
    if (!accept_at_once) {
      while (::read(go_in, &ignored, 1) > 0) {
      }
    }
    const int connection = ::accept(server, nullptr, nullptr);
    static char request[8192];
    std::size_t held = 0;
    for (ssize_t n; connection >= 0 && held < sizeof request &&
                    (n = ::read(connection, request + held, sizeof request - held)) > 0;) {
      held += static_cast<std::size_t>(n);
      if (std::string_view(request, held).find("\r\n\r\n") != std::string_view::npos) {
        break;
      }
    }
    (void)!::write(bytes_out, request, held);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int go_ = -1;
  int bytes_ = -1;
};

TEST(LanxPeerOwner, NoTokenReachesAnotherUsersListener) {
  LANTERNIX_REQUIRE_PROGRAM(::geteuid() == 0,
                            "a listener of another user needs the test to run as root");
  const std::string token = "lanx_pat_a-secret-only-lanternix-may-see";
  for (const bool accept_at_once : {true, false}) {
    Listener listener(true, accept_at_once);
    ASSERT_NE(listener.port(), 0) << "the listener did not start";
    {
      McpClient client(Endpoint{fmt::format("http://127.0.0.1:{}/mcp", listener.port()), token});
      const auto connected = client.connect();
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().kind, ClientError::Kind::refused);
      EXPECT_NE(connected.error().message.find("another user (uid 65534)"), std::string::npos)
          << connected.error().message;
      EXPECT_EQ(connected.error().message.find(token), std::string::npos);
    }
    EXPECT_EQ(listener.received(), "") << "accepting at once: " << accept_at_once;
  }
}

TEST(LanxPeerOwner, ThisUsersListenerGetsTheRequest) {
  const std::string token = "lanx_pat_for-our-own-server";
  Listener listener(false, true);
  ASSERT_NE(listener.port(), 0) << "the listener did not start";
  {
    McpClient client(Endpoint{fmt::format("http://127.0.0.1:{}/mcp", listener.port()), token});
    const auto connected = client.connect();
    ASSERT_FALSE(connected.has_value()); // it closes without answering
    EXPECT_EQ(connected.error().kind, ClientError::Kind::failed);
  }
  EXPECT_NE(listener.received().find("Authorization: Bearer " + token), std::string::npos);
}

} // namespace
} // namespace lanternix::cli
