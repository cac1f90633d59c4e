/*
 * Builds a signed-in SSH session step by step: connects over TCP, lets the session adopt the
 * socket, shakes hands, checks the host key and signs in with a key or a password. Each step needs
 * the one before it, and the first failure ends the attempt with a TunnelError. The handshake and
 * the sign-in are raced against timers, and the side that loses is cancelled. Connection problems
 * and refused sign-ins become different kinds of error, so a caller can tell them apart.
 */
#include "tunnel/ssh_connect.hpp"

#include "base/async/blocking.hpp"
#include "base/async/task.hpp"
#include "base/text.hpp"
#include "tunnel/host_key.hpp"
#include "tunnel/private_key.hpp"
#include "tunnel/tcp_connect.hpp"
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

// Each phase has its own clock, so a slow connection takes nothing from the time to sign in.
// Together they allow 15 + 20 + 30 = 65 seconds, or longer when reading a key overruns.
constexpr auto tcp_deadline = 15s;
constexpr auto handshake_deadline = 20s;
constexpr auto sign_in_deadline = 30s;
// Bounds the rounds of questions that are answered, so a server that keeps asking cannot hold the
// sign-in in a loop.
constexpr int keyboard_interactive_rounds = 6;

using Outcome = std::expected<void, TunnelError>;

// "{user}@{host}: {reason}", the host exactly as it was configured.
TunnelError refusal(const SshTarget& target, const std::string& user, std::string_view reason) {
  return TunnelError::auth(fmt::format("{}@{}: {}", user, target.host, reason));
}

// Both ways of hanging up get a text with likely causes, since ssh_error_text would say just that
// the server closed the connection. Other failures use its wording. All of them are connect
// errors, because no credentials have been sent at this point.
TunnelError handshake_error(const SshFailure& failure, const std::string& host,
                            std::uint16_t port) {
  if (failure.kind == SshFailure::Kind::connection_closed ||
      failure.kind == SshFailure::Kind::peer_disconnected) {
    return TunnelError::connect(fmt::format(
        "{}:{} closed the connection during the SSH handshake (the server may be refusing this "
        "address for a while after failed logins, or limiting connections)",
        host, port));
  }
  return TunnelError::connect(ssh_error_text(failure));
}

// Loads the key on the blocking pool, offers it, and turns the server's answer into success or a
// refusal that says what is wrong. Target, user and auth are references into the frames of the
// awaiting callers, which stay suspended until this coroutine ends.
asio::awaitable<Outcome> sign_in_with_key(std::shared_ptr<SshSession> session,
                                          const SshTarget& target, const std::string& user,
                                          const KeyAuth& auth) {
  // Shielded: a sign-in deadline that passes meanwhile takes effect once the key is read, since
  // Boost 1.81 cannot hand a cancellation to a finished job on the blocking pool safely.
  auto load = [&auth] { return load_private_key(auth.private_key, auth.passphrase); };
  auto loaded = co_await base::shielded(base::run_blocking(std::move(load)));
  // The result has two layers: the outer error comes from running the job, the inner one from
  // load_private_key itself. The outer has to be checked first, as the inner exists only without
  // it.
  if (!loaded) {
    co_return std::unexpected(
        TunnelError::auth(fmt::format("cannot read the private key: {}", loaded.error())));
  }
  if (!*loaded) {
    co_return std::unexpected(loaded->error());
  }
  PrivateKey key = std::move(**loaded);
  auto reply = co_await session->auth_publickey(user, key);
  if (!reply) {
    co_return std::unexpected(auth_lost_error(reply.error()));
  }
  if (reply->result == AuthReply::Result::success) {
    co_return Outcome();
  }
  // Partial means that the key was accepted but the server wants another method as well.
  if (reply->result == AuthReply::Result::partial) {
    co_return std::unexpected(refusal(
        target, user, "the server requires a second factor, which Lanternix does not support"));
  }
  // If the server still lists publickey, the method is open and this key was the problem;
  // otherwise the list of accepted methods tells the user what could be used instead.
  if (accepts(reply->methods, AuthMethod::publickey)) {
    co_return std::unexpected(refusal(target, user, "the key is not authorized for this user"));
  }
  co_return std::unexpected(
      refusal(target, user,
              fmt::format("the server does not accept keys for this user (it accepts: {})",
                          accepted_methods_text(reply->methods))));
}

// True once signed in; false when the server refused or asked too many rounds.
asio::awaitable<SshSession::Failable<bool>>
keyboard_interactive(std::shared_ptr<SshSession> session, const std::string& user,
                     const std::string& password) {
  // The start and the answers give the same type of reply, so one loop handles both: an `info`
  // reply carries questions, success ends the loop with true, and another result ends it with
  // false.
  auto reply = co_await session->auth_kbdint_start(user);
  for (int examined = 1;; ++examined) {
    if (!reply) {
      co_return std::unexpected(reply.error());
    }
    if (reply->result == AuthReply::Result::success) {
      co_return true;
    }
    if (reply->result != AuthReply::Result::info) {
      co_return false;
    }
    // Hidden questions get the password; questions shown as typed get an empty answer.
    std::vector<std::string> answers;
    // One answer for each prompt, in the same order, as the protocol requires: a shown "Login:"
    // and a hidden "Password:" give an empty string and the password. A round without prompts is
    // still answered, with an empty list.
    for (const auto& prompt : reply->prompts) {
      answers.push_back(prompt.echo ? std::string() : password);
    }
    reply = co_await session->auth_kbdint_answer(user, std::move(answers));
    if (examined == keyboard_interactive_rounds) {
      if (!reply) {
        co_return std::unexpected(reply.error());
      }
      co_return false;
    }
  }
}

asio::awaitable<Outcome> sign_in_with_password(std::shared_ptr<SshSession> session,
                                               const SshTarget& target, const std::string& user,
                                               const std::string& password) {
  auto reply = co_await session->auth_password(user, password);
  if (!reply) {
    co_return std::unexpected(auth_lost_error(reply.error()));
  }
  if (reply->result == AuthReply::Result::success) {
    co_return Outcome();
  }
  // The list from the first reply decides both whether the second method is tried and which text
  // the user sees at the end.
  const std::vector<AuthMethod> methods = reply->methods;
  // Some servers take passwords only through keyboard-interactive and refuse the plain method, so
  // the same password is tried there before it is called wrong.
  if (accepts(methods, AuthMethod::keyboard_interactive)) {
    auto answered = co_await keyboard_interactive(session, user, password);
    if (!answered) {
      co_return std::unexpected(auth_lost_error(answered.error()));
    }
    if (*answered) {
      co_return Outcome();
    }
  }
  // Either method in the list means that passwords are possible and this one was refused. A server
  // that lists only publickey leads to the last text, ending in "(it accepts: publickey)".
  if (accepts(methods, AuthMethod::password) ||
      accepts(methods, AuthMethod::keyboard_interactive)) {
    co_return std::unexpected(refusal(target, user, "wrong user name or password"));
  }
  co_return std::unexpected(
      refusal(target, user,
              fmt::format("the server does not accept passwords for this user (it accepts: {})",
                          accepted_methods_text(methods))));
}

// Picks the method by the type held in `target.auth`. The trimmed user name lives in this frame,
// and awaiting the helpers here, instead of returning their awaitables, keeps it alive while they
// use it by reference.
asio::awaitable<Outcome> sign_in(std::shared_ptr<SshSession> session, const SshTarget& target) {
  std::string user(base::trim(target.user));
  if (user.empty()) {
    co_return std::unexpected(TunnelError::auth("no SSH user given"));
  }
  if (const auto* key = std::get_if<KeyAuth>(&target.auth)) {
    co_return co_await sign_in_with_key(session, target, user, *key);
  }
  // std::get throws for a type other than PasswordAuth, so a further kind of sign-in needs its own
  // branch above.
  co_return co_await sign_in_with_password(session, target, user,
                                           std::get<PasswordAuth>(target.auth).password);
}

} // namespace

// Takes the target by value so that the coroutine owns it across its suspensions; sign_in only
// refers to it.
asio::awaitable<std::expected<std::shared_ptr<SshSession>, TunnelError>>
ssh_connect(SshTarget target, std::optional<std::string> expected_fingerprint) {
  using namespace asio::experimental::awaitable_operators;
  // The connection uses the host without brackets, while `target.host` keeps the configured form
  // for the refusal texts.
  std::string host = strip_brackets(target.host);
  if (host.empty()) {
    co_return std::unexpected(TunnelError::connect("no SSH host given"));
  }
  // Port 0 counts as not set and becomes the SSH default.
  std::uint16_t port = target.port == 0 ? 22 : target.port;
  auto socket = co_await tcp_connect(host, port, tcp_deadline);
  if (!socket) {
    co_return std::unexpected(socket.error());
  }
  auto adopted = SshSession::adopt(std::move(*socket), host, port);
  if (!adopted) {
    co_return std::unexpected(TunnelError::connect(adopted.error()));
  }
  std::shared_ptr<SshSession> session = std::move(*adopted);
  auto executor = co_await asio::this_coro::executor;

  asio::steady_timer handshake_limit(executor, handshake_deadline);
  // Index 1 means the timer finished first and the handshake was cancelled; index 0 holds the
  // server key's fingerprint or the failure.
  auto shaken = co_await (session->handshake() || handshake_limit.async_wait(asio::use_awaitable));
  if (shaken.index() == 1) {
    co_return std::unexpected(
        TunnelError::connect(fmt::format("SSH handshake with {}:{} timed out", host, port)));
  }
  const auto& fingerprint = std::get<0>(shaken);
  if (!fingerprint) {
    co_return std::unexpected(handshake_error(fingerprint.error(), host, port));
  }
  // Has to come before the sign-in: otherwise a password could go to a server whose identity has
  // not been confirmed.
  if (auto trusted = check_host_key(expected_fingerprint, *fingerprint); !trusted) {
    co_return std::unexpected(trusted.error());
  }

  // Made only now, because the 30 seconds count from the timer's construction.
  asio::steady_timer sign_in_limit(executor, sign_in_deadline);
  auto signed_in =
      co_await (sign_in(session, target) || sign_in_limit.async_wait(asio::use_awaitable));
  if (signed_in.index() == 1) {
    co_return std::unexpected(TunnelError::auth("authentication timed out"));
  }
  if (const Outcome& outcome = std::get<0>(signed_in); !outcome) {
    co_await session->disconnect("authentication failed");
    co_return std::unexpected(outcome.error());
  }
  // Reached only with a signed-in session, as the last step before it is handed to the caller.
  co_await session->start_serving();
  tunnel_log(spdlog::level::info, "SSH session established",
             {{"host", host},
              {"port", std::to_string(port)},
              {"user", std::string(base::trim(target.user))}});
  co_return session;
}

} // namespace lanternix::tunnel
