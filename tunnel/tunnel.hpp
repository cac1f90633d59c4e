// The shared handle of one open SSH tunnel and the way into this library.
//
// `open_tunnel` signs in to the SSH host of an `SshTarget` (host keys trusted only by the saved
// fingerprint) and answers a `Tunnel`. Everything that travels through it asks the handle for
// its session: `reconnect_session` answers the live session and quietly re-establishes a dead
// one (at most one handshake at a time; after a failure every caller gets the same error for
// three seconds), and `open_channel` opens one direct-tcpip channel, telling a slow target from
// a dead session and retrying once on a fresh session. Local forwards (forward.hpp) and the
// SOCKS5 front end (socks.hpp) hang off the handle; `shutdown_tunnel` ends all of it.
//
// The handle is shared by reference counting: the caller's map and every running connection keep
// it alive, idle listeners do not. Texts are English; callers wrap them into their own messages.
#pragma once

#include "tunnel/async_mutex.hpp"
#include "tunnel/ssh_session.hpp"
#include "tunnel/ssh_target.hpp"
#include "tunnel/stop_signal.hpp"
#include "tunnel/tunnel_error.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

// A local forward: its target as given (brackets removed, letter case kept) and its stop signal.
struct ForwardEntry {
  std::string host;
  std::uint16_t port = 0;
  StopSender stop;
};

// How a client reaches the SOCKS5 front end: 127.0.0.1 at `port` with these credentials.
struct SocksAccess {
  std::uint16_t port = 0;
  std::string user;     // 16 random letters and digits
  std::string password; // 32 random letters and digits
};

struct SocksFront {
  SocksAccess access;
  StopSender stop;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
  template <typename T> using Awaitable = boost::asio::awaitable<T>;
  template <typename T> using Result = std::expected<T, TunnelError>;

  Tunnel(SshTarget target, std::string host_key, std::shared_ptr<SshSession> session,
         boost::asio::any_io_executor executor);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The fingerprint every session of this tunnel must present ("SHA256:..."); empty when none
  // was saved (the open then failed, so an open tunnel always has one).
  const std::string& host_key() const { return host_key_; }
  bool closed() const { return closed_.load(); }
  // Where the tunnel's background tasks run.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Forward "the tunnel is closed" once `shutdown_tunnel` has run.
  Result<void> ensure_open() const;
  // The live session, re-established when it has died.
  Awaitable<Result<std::shared_ptr<SshSession>>> reconnect_session();
  // A channel to host:port announced as coming from 127.0.0.1:originator_port.
  Awaitable<Result<std::unique_ptr<SshChannel>>> open_channel(std::string host, std::uint16_t port,
                                                              std::uint16_t originator_port);
  // Stops every forward and the SOCKS5 front end and disconnects the session with "tunnel
  // closed". Runs once; later calls return at once.
  Awaitable<void> shutdown_tunnel();

  // for the forwarding parts

  // Serialises starts of forwards and of the SOCKS5 front end; taken before the session lock.
  AsyncMutex& start_lock() { return start_lock_; }
  // Drops forwards with nothing left running, then finds a live one for the target (the host
  // compared without regard to ASCII letter case).
  std::optional<std::uint16_t> existing_forward(std::string_view host, std::uint16_t port);
  void add_forward(std::uint16_t local_port, ForwardEntry entry);
  // The front end while its listener or one of its connections runs.
  std::optional<SocksAccess> live_socks() const;
  void set_socks(SocksFront front);

private:
  using Clock = std::chrono::steady_clock;

  // The session of an attempt cannot serve channels any more, for this reason.
  struct Unusable {
    std::string text;
  };
  using OpenAnswer = std::expected<void, ChannelOpenError>;
  using ChannelWait = std::variant<OpenAnswer, TunnelError, Unusable>;

  Awaitable<ChannelWait> wait_for_channel(SshSession& session, SshChannel& channel,
                                          const std::string& host, std::uint16_t port);
  Awaitable<void> forget_session(const std::shared_ptr<SshSession>& unusable);
  std::optional<TunnelError> recent_failure() const;

  const SshTarget target_;
  const std::string host_key_;
  const boost::asio::any_io_executor executor_;
  std::atomic<bool> closed_ = false;

  AsyncMutex session_lock_;
  std::shared_ptr<SshSession> session_; // under session_lock_

  AsyncMutex start_lock_;

  std::mutex forwards_mutex_;
  std::map<std::uint16_t, ForwardEntry> forwards_; // by local port

  mutable std::mutex socks_mutex_;
  std::optional<SocksFront> socks_;

  mutable std::mutex failure_mutex_;
  std::optional<std::pair<Clock::time_point, TunnelError>> last_failure_;
};

// A tunnel with a live, signed-in session, or the error of connecting and signing in.
boost::asio::awaitable<std::expected<std::shared_ptr<Tunnel>, TunnelError>>
open_tunnel(SshTarget target);

} // namespace lanternix::tunnel
