/*
 * Keeps one SSH session usable for many channels and replaces it when it dies. `open_channel` gets
 * the session from `reconnect_session`, opens a channel on it and lets `wait_for_channel` sort the
 * outcome into answered, failed for good, or session unusable; only the last leads to
 * `forget_session` and another attempt. `session_lock_` is an async mutex, held across handshakes
 * and disconnects, while the forward, SOCKS and failure mutexes are plain ones released before any
 * `co_await`. `shutdown_tunnel` sets `closed_` first, so a reconnect already under way sees it and
 * discards its new session.
 */
#include "tunnel/tunnel.hpp"

#include "base/ascii.hpp"
#include "base/async/beneath_strand.hpp"
#include "tunnel/host_key.hpp"
#include "tunnel/ssh_connect.hpp"
#include "tunnel/tunnel_log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace lanternix::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto failure_memory = 3s;
constexpr auto first_answer_wait = 5s;
constexpr auto ping_wait = 5s;
constexpr auto slow_target_wait = 25s;
constexpr std::string_view stopped_responding = "the SSH session stopped responding";

TunnelError closed_error() {
  return TunnelError::forward("the tunnel is closed");
}

// For codes 1 to 4, the standard SSH reasons for a failed channel open, the server's own
// description is dropped; other codes show it with the number. Code 2 for db:5432 gives "the SSH
// server could not connect to db:5432".
std::string refusal_text(const ChannelRefused& refused, const std::string& host,
                         std::uint16_t port) {
  switch (refused.code) {
  case 1:
    return "the SSH server does not allow TCP forwarding (AllowTcpForwarding)";
  case 2:
    return fmt::format("the SSH server could not connect to {}:{}", host, port);
  case 3:
    return "the SSH server does not support direct-tcpip";
  case 4:
    return "the SSH server is out of resources";
  default:
    return fmt::format("the SSH server refused to connect to {}:{} ({}: {})", host, port,
                       refused.code, refused.description);
  }
}

// A refused channel is final; any other failure means the session is unusable.
std::variant<TunnelError, std::string> judge_refusal(const ChannelOpenError& error,
                                                     const std::string& host, std::uint16_t port) {
  if (const auto* refused = std::get_if<ChannelRefused>(&error)) {
    return TunnelError::forward(refusal_text(*refused, host, port));
  }
  return ssh_error_text(std::get<SshFailure>(error));
}

} // namespace

Tunnel::Tunnel(SshTarget target, std::string host_key, std::shared_ptr<SshSession> session,
               asio::any_io_executor executor)
    : target_(std::move(target)), host_key_(std::move(host_key)), executor_(std::move(executor)),
      session_(std::move(session)) {}

Tunnel::Result<void> Tunnel::ensure_open() const {
  if (closed_) {
    return std::unexpected(closed_error());
  }
  return {};
}

// Returns a copy, so the caller holds no lock. The comparison is strict: a failure is repeated at
// 2.9 s, and at 3 s a new handshake may start.
std::optional<TunnelError> Tunnel::recent_failure() const {
  std::lock_guard lock(failure_mutex_);
  if (last_failure_ && Clock::now() - last_failure_->first < failure_memory) {
    return last_failure_->second;
  }
  return std::nullopt;
}

Tunnel::Awaitable<Tunnel::Result<std::shared_ptr<SshSession>>> Tunnel::reconnect_session() {
  auto self = shared_from_this();
  // Held through the whole handshake. Callers that queue here find either the new session or the
  // remembered failure when their turn comes, instead of each starting a handshake.
  auto guard = co_await session_lock_.lock();
  if (session_ && !session_->is_closed()) {
    co_return session_;
  }
  session_.reset();
  if (auto open = ensure_open(); !open) {
    co_return std::unexpected(open.error());
  }
  if (auto recent = recent_failure()) {
    co_return std::unexpected(*recent);
  }
  tunnel_log(spdlog::level::debug, "SSH session down, reconnecting", {{"host", target_.host}});
  std::optional<std::string> expected;
  // An empty key is passed on as no expectation, not as an empty fingerprint to compare with.
  if (!host_key_.empty()) {
    expected = host_key_;
  }
  auto fresh = co_await ssh_connect(target_, expected);
  if (!fresh) {
    tunnel_log(spdlog::level::warn, fmt::format("SSH reconnect failed: {}", fresh.error().text()),
               {{"host", target_.host}});
    std::lock_guard lock(failure_mutex_);
    last_failure_.emplace(Clock::now(), fresh.error());
    co_return std::unexpected(fresh.error());
  }
  {
    std::lock_guard lock(failure_mutex_);
    last_failure_.reset();
  }
  // `closed_` may have been set during the handshake. If it is set after this check,
  // `shutdown_tunnel` still has to wait for `session_lock_` and then finds the stored session, so
  // the new session is disconnected either way.
  if (closed_) {
    co_await (*fresh)->disconnect("tunnel closed");
    co_return std::unexpected(closed_error());
  }
  session_ = *fresh;
  co_return session_;
}

// Waits in up to three steps: 5 s for the channel, 5 s for a ping, then 25 s more for the channel.
// A silent session is given up after about 10 s, while a slow target behind a live one gets up to
// 35 s.
Tunnel::Awaitable<Tunnel::ChannelWait> Tunnel::wait_for_channel(SshSession& session,
                                                                SshChannel& channel,
                                                                const std::string& host,
                                                                std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto token = asio::use_awaitable;
  asio::steady_timer first_limit(executor_, first_answer_wait);
  // `||` finishes with the first side to complete and cancels the other; index 0 is the channel's
  // answer, 1 the timer. `open()` is awaited a second time below, so it has to tolerate being
  // cancelled and called again.
  auto first = co_await (channel.open() || first_limit.async_wait(token));
  if (first.index() == 0) {
    co_return std::get<0>(first);
  }
  // No answer yet: a slow target behind a live session is given more time, a silent session
  // is given up on.
  if (session.is_closed()) {
    co_return Unusable{std::string(stopped_responding)};
  }
  asio::steady_timer ping_limit(executor_, ping_wait);
  auto pinged = co_await (session.ping() || ping_limit.async_wait(token));
  // The index test must come first: `std::get<0>` throws when the timer won.
  if (pinged.index() == 1 || !std::get<0>(pinged) || session.is_closed()) {
    co_return Unusable{std::string(stopped_responding)};
  }
  asio::steady_timer slow_limit(executor_, slow_target_wait);
  auto second = co_await (channel.open() || slow_limit.async_wait(token));
  if (second.index() == 1) {
    // The ping was answered, so this is the target's failure: a final error that keeps the session
    // and is not retried.
    co_return TunnelError::forward(
        fmt::format("timed out waiting for the SSH server to connect to {}:{}", host, port));
  }
  co_return std::get<0>(second);
}

Tunnel::Awaitable<void> Tunnel::forget_session(const std::shared_ptr<SshSession>& unusable) {
  auto guard = co_await session_lock_.lock();
  // Another caller may already have replaced the session. If two channels fail on session A and
  // the first caller has reconnected to B, the second must not drop B.
  if (session_ == unusable) {
    session_.reset();
  }
}

Tunnel::Awaitable<Tunnel::Result<std::unique_ptr<SshChannel>>>
Tunnel::open_channel(std::string host, std::uint16_t port, std::uint16_t originator_port) {
  auto self = shared_from_this();
  std::string unusable;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await reconnect_session();
    if (!session) {
      co_return std::unexpected(session.error());
    }
    std::unique_ptr<SshChannel> channel = (*session)->direct_tcpip(host, port, originator_port);
    ChannelWait waited = co_await wait_for_channel(**session, *channel, host, port);
    if (auto* answered = std::get_if<OpenAnswer>(&waited)) {
      if (*answered) {
        co_return std::move(channel);
      }
      auto judged = judge_refusal(answered->error(), host, port);
      if (auto* refused = std::get_if<TunnelError>(&judged)) {
        co_return std::unexpected(std::move(*refused));
      }
      // The assignment destroys the answer that `answered` points into, so the text is taken from
      // `judged`. The code below then handles this like a session that went silent.
      waited = Unusable{std::get<std::string>(judged)};
    }
    if (auto* failed = std::get_if<TunnelError>(&waited)) {
      co_return std::unexpected(std::move(*failed));
    }
    unusable = std::get<Unusable>(waited).text;
    tunnel_log(spdlog::level::debug,
               fmt::format("SSH session unusable ({}), reconnecting", unusable),
               {{"host", target_.host}});
    co_await forget_session(*session);
  }
  // Both attempts ended with an unusable session; the text is that of the second.
  co_return std::unexpected(TunnelError::connect(unusable));
}

Tunnel::Awaitable<void> Tunnel::shutdown_tunnel() {
  auto self = shared_from_this();
  // The exchange lets exactly one caller through. Later callers return without waiting for the
  // first to finish.
  if (closed_.exchange(true)) {
    co_return;
  }
  std::map<std::uint16_t, ForwardEntry> forwards;
  {
    std::lock_guard lock(forwards_mutex_);
    // Taking the entries out under the mutex lets the stop signals be sent after it is released.
    forwards.swap(forwards_);
  }
  for (auto& [port, entry] : forwards) {
    entry.stop.stop();
  }
  forwards.clear();
  std::optional<SocksFront> socks;
  {
    std::lock_guard lock(socks_mutex_);
    if (socks_) {
      socks.emplace(std::move(*socks_));
      socks_.reset();
    }
  }
  if (socks) {
    socks->stop.stop();
    socks.reset();
  }
  {
    // Waits for a handshake in progress, which may take a while, before taking the session.
    auto guard = co_await session_lock_.lock();
    std::shared_ptr<SshSession> session = std::move(session_);
    if (session) {
      co_await session->disconnect("tunnel closed");
    }
  }
  tunnel_log(spdlog::level::info, "SSH tunnel closed", {{"host", target_.host}});
}

std::optional<std::uint16_t> Tunnel::existing_forward(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(forwards_mutex_);
  std::erase_if(forwards_,
                [](const auto& entry) { return entry.second.stop.receiver_count() == 0; });
  for (const auto& [local_port, entry] : forwards_) {
    if (entry.port == port && base::ascii_iequals(entry.host, host)) {
      return local_port;
    }
  }
  return std::nullopt;
}

void Tunnel::add_forward(std::uint16_t local_port, ForwardEntry entry) {
  std::lock_guard lock(forwards_mutex_);
  // `emplace` leaves an existing key untouched, so a stale entry for a reused local port has to go
  // first.
  forwards_.erase(local_port);
  forwards_.emplace(local_port, std::move(entry));
}

std::optional<SocksAccess> Tunnel::live_socks() const {
  std::lock_guard lock(socks_mutex_);
  // A front end with no receivers left stays stored but is reported as absent, until `set_socks`
  // replaces it or shutdown takes it.
  if (socks_ && socks_->stop.receiver_count() > 0) {
    return socks_->access;
  }
  return std::nullopt;
}

void Tunnel::set_socks(SocksFront front) {
  std::lock_guard lock(socks_mutex_);
  socks_.reset();
  socks_.emplace(std::move(front));
}

asio::awaitable<std::expected<std::shared_ptr<Tunnel>, TunnelError>> open_tunnel(SshTarget target) {
  std::optional<std::string> expected = normalize_host_key(target.host_key);
  auto session = co_await ssh_connect(target, expected);
  if (!session) {
    co_return std::unexpected(session.error());
  }
  // The forwards' connections get strands of the runtime, not of the opener's strand.
  auto executor = base::beneath_strand(co_await asio::this_coro::executor);
  // A missing fingerprint becomes the empty string, which `reconnect_session` turns back into no
  // expectation.
  co_return std::make_shared<Tunnel>(std::move(target), expected.value_or(std::string()),
                                     std::move(*session), std::move(executor));
}

} // namespace lanternix::tunnel
