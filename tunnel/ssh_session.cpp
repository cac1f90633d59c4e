/*
 * Turns libssh's non-blocking calls into coroutines that share one strand. Each operation hands a
 * step to until(), which runs it on the strand through attempt() and, while it has no result,
 * sleeps until activity_ changes. settle() follows the libssh work: it compares counters taken
 * before and after, wakes the sleepers when something moved, ends the session when the connection
 * is gone and arms the socket waits again. Those waits lead to on_ready(), which before serving
 * only wakes the waiting step and afterwards polls libssh itself. Handshake comes first, then
 * sign-in, then start_serving(), after which channels and keepalives share the same loop.
 */
#include "tunnel/ssh_session.hpp"

#include "tunnel/host_key.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

namespace lanternix::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto keepalive_interval = 15s;
constexpr int keepalive_max = 3;
// Longest time disconnect() waits for queued output to drain before it says goodbye anyway.
constexpr auto goodbye_flush_limit = 2s;
constexpr const char* originator_address = "127.0.0.1";

// libssh switches the socket to blocking once it is connected; its writes must never hold a
// runtime worker, and it copes with short writes.
void make_nonblocking(int fd) {
  // A failed F_GETFL gives -1, and the flags are then left alone.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

// Runs `body` on `strand` and waits for it. The body never waits, so a cancellation of the
// caller is not handed on to it but takes effect at the caller's next wait: Boost 1.81's
// co_spawn would post it to the strand, where it can outlive the finished body.
template <typename Strand, typename T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> body) {
  co_return co_await asio::co_spawn(
      strand, std::move(body),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The methods as the server listed them, else libssh's set of them.
std::vector<AuthMethod> continuing_methods(ssh_session raw) {
  // The refusal lives only in libssh's last error text, so it has to be read before another libssh
  // call can replace it.
  auto listed = methods_that_continue(ssh_get_error(raw));
  if (!listed.empty()) {
    return listed;
  }
  // This set carries no order, so the result follows the table below and not the server's
  // preference.
  int mask = ssh_userauth_list(raw, nullptr);
  std::vector<AuthMethod> methods;
  for (auto [bit, method] :
       {std::pair{SSH_AUTH_METHOD_NONE, AuthMethod::none},
        std::pair{SSH_AUTH_METHOD_PASSWORD, AuthMethod::password},
        std::pair{SSH_AUTH_METHOD_PUBLICKEY, AuthMethod::publickey},
        std::pair{SSH_AUTH_METHOD_HOSTBASED, AuthMethod::hostbased},
        std::pair{SSH_AUTH_METHOD_INTERACTIVE, AuthMethod::keyboard_interactive}}) {
    if ((mask & bit) != 0) {
      methods.push_back(method);
    }
  }
  return methods;
}

// libssh words a refused channel "Channel opening failure: channel {id} error ({code}) {text}".
std::optional<ChannelRefused> parse_refusal(std::string_view text) {
  constexpr std::string_view marker = " error (";
  if (!text.starts_with("Channel opening failure")) {
    return std::nullopt;
  }
  // The first match is the one libssh wrote, since the server's own text comes after the code and
  // may contain the same words.
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  // For "Channel opening failure: channel 43 error (2) Connection refused" the rest is "2)
  // Connection refused": the code becomes 2, two characters are dropped, then the space, leaving
  // "Connection refused".
  std::string_view rest = text.substr(at + marker.size());
  ChannelRefused refused;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), refused.code);
  // Rejects a missing number, one too large for 32 bits, and text that ends or goes on with
  // anything but ")" after the digits. The end test has to precede the read of *end.
  if (error != std::errc() || end == rest.data() + rest.size() || *end != ')') {
    return std::nullopt;
  }
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  if (rest.starts_with(' ')) {
    rest.remove_prefix(1);
  }
  refused.description = std::string(rest);
  return refused;
}

} // namespace

// Shared by an SshChannel and, once opening has begun, the session's channels_ list, so it can
// outlive its SshChannel. A null raw means the libssh channel was not yet created or is already
// freed. The address fields are kept because every retry of the open passes them again.
struct ChannelState {
  enum class Phase { idle, opening, open, failed };
  ssh_channel raw = nullptr;
  Phase phase = Phase::idle;
  bool abandoned = false; // its owner went away while the server had not answered the open
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t originator_port = 0;
};

// Snapshot taken before libssh is used; settle() compares it with a fresh one to learn whether
// packets came in or the pending-output state changed.
struct SshSession::Progress {
  std::uint64_t packets = 0;
  int poll_flags = 0;
};

// opening

std::expected<std::shared_ptr<SshSession>, std::string>
SshSession::adopt(asio::ip::tcp::socket socket, const std::string& host, std::uint16_t port) {
  auto executor = socket.get_executor();
  boost::system::error_code error;
  int fd = socket.release(error);
  if (error) {
    return std::unexpected(error.message());
  }
  // libssh closes its socket when it sees the connection end; the runtime must not lose track
  // of a descriptor number that the system may hand out again, so each keeps its own.
  int library_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // A failed duplicate skips ssh_new, so the single null test below covers both failures.
  ssh_session raw = library_fd < 0 ? nullptr : ssh_new();
  // Nothing owns either descriptor yet, so both are closed by hand here. Further down, libssh
  // takes library_fd and watch_ takes fd.
  if (raw == nullptr) {
    ::close(fd);
    if (library_fd >= 0) {
      ::close(library_fd);
    }
    return std::unexpected(std::string("cannot create an SSH session"));
  }
  // Keeps libssh from applying the user's and the system's SSH configuration files to this
  // session.
  bool process_config = false;
  unsigned int port_number = port;
  ssh_options_set(raw, SSH_OPTIONS_FD, &library_fd);
  ssh_options_set(raw, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(raw, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(raw, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  // With both lists pointed at /dev/null, libssh finds no known hosts of its own; the caller
  // judges the fingerprint that handshake() returns.
  ssh_options_set(raw, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(raw, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_set_blocking(raw, 0);
  std::shared_ptr<SshSession> session(new SshSession(executor, raw, fd));
  // libssh keeps these plain pointers and counts through them. The session owns the counters, and
  // its destructor frees raw_ before the members go.
  ssh_set_counters(raw, session->socket_counter_.get(), session->packet_counter_.get());
  return session;
}

// watch_ and keepalive_ are built from strand_, which therefore must stay declared before them.
SshSession::SshSession(const asio::any_io_executor& executor, ssh_session_struct* raw, int fd)
    : strand_(asio::make_strand(executor)), raw_(raw), watch_(strand_, fd),
      socket_counter_(std::make_unique<ssh_counter_struct>()),
      packet_counter_(std::make_unique<ssh_counter_struct>()), keepalive_(strand_) {}

SshSession::~SshSession() {
  // The event refers to the session, so it is detached and freed before ssh_free.
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, raw_);
    ssh_event_free(event_);
  }
  ssh_free(raw_);
}

// the step machinery

template <typename Step> auto SshSession::until(Step step) {
  using Result = typename std::invoke_result_t<Step&>::value_type;
  // The lambda object is gone once until() returns, so it captures nothing: the session and the
  // step travel as parameters, which the coroutine frame keeps alive through every wait.
  return [](std::shared_ptr<SshSession> self, Step body) -> Awaitable<Result> {
    std::optional<Result> result;
    while (true) {
      // The version is read on the strand right after the try. News that arrives between the try
      // and the wait below has a newer version than seen, so it is not missed.
      std::uint64_t seen = co_await on_strand(self->strand_, self->attempt(body, result));
      if (result) {
        co_return std::move(*result);
      }
      co_await self->activity_.changed(seen);
    }
  }(shared_from_this(), std::move(step));
}

// Makes one try. Nothing suspends between the snapshot and settle(), so no other strand work can
// mix into the comparison.
template <typename Step, typename Result>
SshSession::Awaitable<std::uint64_t> SshSession::attempt(Step& step,
                                                         std::optional<Result>& result) {
  Progress before = progress();
  result = step();
  co_return settle(before);
}

SshSession::Progress SshSession::progress() const {
  return {packet_counter_->in_packets, ssh_get_poll_flags(raw_)};
}

// One step may take in packets that another is waiting for: a read can receive the window update a
// write needs. The socket will not report those bytes again, so any movement wakes all sleepers.
// The version is returned after that wake-up, so a step's own progress does not make it retry at
// once.
std::uint64_t SshSession::settle(const Progress& before) {
  Progress now = progress();
  bool moved = now.packets != before.packets || now.poll_flags != before.poll_flags;
  // ssh_is_connected is also 0 before the connection is made, hence the test of event_. Until then
  // a step reports the failure as its own result.
  if (event_ != nullptr && !closed_ && ssh_is_connected(raw_) == 0) {
    end(classify_ssh_error(ssh_get_error(raw_)));
  } else if (moved) {
    activity_.set(0);
  }
  arm_watches();
  return activity_.get().version;
}

void SshSession::arm_watches() {
  if (closed_) {
    return;
  }
  // The waits hold only weak references, so a pending one does not keep a dropped session alive.
  std::weak_ptr<SshSession> weak = weak_from_this();
  using Descriptor = asio::posix::stream_descriptor;
  // Each wait fires once, and the flag keeps a second one of the same kind from being queued while
  // it is pending.
  if (!reading_) {
    reading_ = true;
    watch_.async_wait(Descriptor::wait_read,
                      asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
                        if (auto self = weak.lock()) {
                          self->on_ready(true, error);
                        }
                      }));
  }
  // Armed only while libssh has output queued; an idle socket is nearly always writable and would
  // complete the wait over and over.
  if (!writing_ && (ssh_get_poll_flags(raw_) & SSH_WRITE_PENDING) != 0) {
    writing_ = true;
    watch_.async_wait(Descriptor::wait_write,
                      asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
                        if (auto self = weak.lock()) {
                          self->on_ready(false, error);
                        }
                      }));
  }
}

void SshSession::on_ready(bool read, const boost::system::error_code& error) {
  (read ? reading_ : writing_) = false;
  // Closing watch_ in end() completes pending waits with an error, which stops the loop here.
  if (error || closed_) {
    return;
  }
  if (event_ == nullptr) {
    // Before sign-in only the waiting step uses libssh; it retries and watches again.
    activity_.set(0);
    return;
  }
  // A timeout of 0 handles what is ready without holding the strand. Abandoned opens are retired
  // before settle(), so packets or output they cause are counted too.
  Progress before = progress();
  ssh_event_dopoll(event_, 0);
  retire_abandoned_channels();
  settle(before);
}

// handshake and sign-in

SshSession::Awaitable<SshSession::Failable<std::string>> SshSession::handshake() {
  auto step = [this]() -> std::optional<Failable<std::string>> {
    int rc = ssh_connect(raw_);
    // Repeated after every try, whatever its result. The flag belongs to the open socket that both
    // duplicates share, so setting it through watch_ also covers libssh's descriptor.
    make_nonblocking(watch_.native_handle());
    if (rc == SSH_AGAIN) {
      return std::nullopt;
    }
    if (rc != SSH_OK) {
      return std::unexpected(handshake_failure());
    }
    // Starting from null lets the two cleanup calls below run on every path, even when the key
    // could not be fetched.
    ssh_key server_key = nullptr;
    unsigned char* digest = nullptr;
    size_t digest_size = 0;
    bool read = ssh_get_server_publickey(raw_, &server_key) == SSH_OK &&
                ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &digest,
                                       &digest_size) == SSH_OK;
    // The text is made before the digest is freed.
    std::string fingerprint = read ? fingerprint_of_digest({digest, digest_size}) : std::string();
    ssh_clean_pubkey_hash(&digest);
    ssh_key_free(server_key);
    if (!read) {
      return std::unexpected(SshFailure{SshFailure::Kind::other, "cannot read the server's key"});
    }
    return fingerprint;
  };
  co_return co_await until(step);
}

SshFailure SshSession::handshake_failure() const {
  SshFailure failure = classify_ssh_error(ssh_get_error(raw_));
  // Only an ended connection can mean a bad greeting. A web server that sends bytes and hangs up
  // has in_bytes above 0 and no banner, so it becomes bad_greeting; a peer that closes without a
  // byte keeps its first classification.
  bool ended = failure.kind == SshFailure::Kind::connection_closed ||
               failure.kind == SshFailure::Kind::peer_disconnected ||
               failure.kind == SshFailure::Kind::io;
  // Something came back, but never an SSH version line: this is not an SSH server.
  if (ended && ssh_get_serverbanner(raw_) == nullptr && socket_counter_->in_bytes > 0) {
    return {SshFailure::Kind::bad_greeting, failure.detail};
  }
  return failure;
}

// Translates the result of any sign-in call. An empty optional makes until() repeat the call; all
// codes not listed become a failure.
std::optional<SshSession::Failable<AuthReply>> SshSession::auth_reply(int rc) {
  switch (rc) {
  case SSH_AUTH_AGAIN:
    return std::nullopt;
  case SSH_AUTH_SUCCESS:
    return AuthReply{.result = AuthReply::Result::success};
  case SSH_AUTH_DENIED:
    return AuthReply{.result = AuthReply::Result::denied, .methods = continuing_methods(raw_)};
  case SSH_AUTH_PARTIAL:
    return AuthReply{.result = AuthReply::Result::partial, .methods = continuing_methods(raw_)};
  case SSH_AUTH_INFO: {
    AuthReply reply{.result = AuthReply::Result::info};
    // The questions are copied out for the caller. A round without questions gives an empty list
    // and still has to be answered.
    int count = ssh_userauth_kbdint_getnprompts(raw_);
    for (int i = 0; i < count; ++i) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(raw_, static_cast<unsigned>(i), &echo);
      reply.prompts.push_back({prompt == nullptr ? "" : prompt, echo != 0});
    }
    return reply;
  }
  default:
    return std::unexpected(classify_ssh_error(ssh_get_error(raw_)));
  }
}

SshSession::Awaitable<SshSession::Failable<AuthReply>>
SshSession::auth_password(std::string user, std::string password) {
  // Capturing by reference works because this coroutine's frame holds both strings until until()
  // has finished.
  auto step = [&] {
    return auth_reply(ssh_userauth_password(raw_, user.c_str(), password.c_str()));
  };
  co_return co_await until(step);
}

// The key is not copied; the caller must keep it alive until the reply is in.
SshSession::Awaitable<SshSession::Failable<AuthReply>>
SshSession::auth_publickey(std::string user, const PrivateKey& key) {
  auto step = [&] { return auth_reply(ssh_userauth_publickey(raw_, user.c_str(), key.get())); };
  co_return co_await until(step);
}

SshSession::Awaitable<SshSession::Failable<AuthReply>>
SshSession::auth_kbdint_start(std::string user) {
  auto step = [&] { return auth_reply(ssh_userauth_kbdint(raw_, user.c_str(), nullptr)); };
  co_return co_await until(step);
}

SshSession::Awaitable<SshSession::Failable<AuthReply>>
SshSession::auth_kbdint_answer(std::string user, std::vector<std::string> answers) {
  bool answered = false;
  auto step = [&] {
    // The answers are handed over once; later tries only wait for the server's reply.
    if (!answered) {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        ssh_userauth_kbdint_setanswer(raw_, static_cast<unsigned>(i), answers[i].c_str());
      }
      answered = true;
    }
    // The same call both sends the stored answers and collects the reply, which may be another
    // info round.
    return auth_reply(ssh_userauth_kbdint(raw_, user.c_str(), nullptr));
  };
  co_return co_await until(step);
}

SshSession::Awaitable<void> SshSession::start_serving() {
  co_await on_strand(strand_, serve_on_strand());
}

// May be called repeatedly. A non-null event_ means the session is attached to it, which settle()
// and on_ready() rely on.
bool SshSession::watch_events() {
  if (event_ != nullptr) {
    return true;
  }
  event_ = ssh_event_new();
  if (event_ != nullptr && ssh_event_add_session(event_, raw_) != SSH_OK) {
    ssh_event_free(event_);
    event_ = nullptr;
  }
  return event_ != nullptr;
}

SshSession::Awaitable<void> SshSession::serve_on_strand() {
  if (!watch_events()) {
    end(SshFailure{SshFailure::Kind::other, "cannot watch the SSH session"});
    co_return;
  }
  // Packets from the handshake and sign-in must not count as signs of life at the first tick.
  keepalive_seen_ = packet_counter_->in_packets;
  schedule_keepalive();
  // This first poll starts the background loop; settle() arms the waits, and each on_ready() then
  // arms the next.
  Progress before = progress();
  ssh_event_dopoll(event_, 0);
  settle(before);
}

// keepalives

void SshSession::schedule_keepalive() {
  std::weak_ptr<SshSession> weak = weak_from_this();
  keepalive_.expires_after(keepalive_interval);
  keepalive_.async_wait(
      asio::bind_executor(strand_, [weak](const boost::system::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
          self->on_keepalive();
        }
      }));
}

void SshSession::on_keepalive() {
  // A tick already queued when end() cancelled the timer still arrives without an error.
  if (closed_) {
    return;
  }
  // Any packet resets the count. With a silent server, ticks at 15, 30 and 45 seconds send
  // keepalives and raise the count to 3; the tick at 60 seconds sends nothing and ends the
  // session.
  if (packet_counter_->in_packets != keepalive_seen_) {
    keepalive_seen_ = packet_counter_->in_packets;
    keepalive_unanswered_ = 0;
  } else if (keepalive_unanswered_ >= keepalive_max) {
    terminate(SshFailure{SshFailure::Kind::keepalive_timeout, {}});
    return;
  } else {
    Progress before = progress();
    send_keepalive();
    ++keepalive_unanswered_;
    settle(before);
  }
  schedule_keepalive();
}

void SshSession::send_keepalive() {
  // libssh keeps one global request in flight: the first call collects the answer to an older
  // keepalive, so the second is sure to leave a request waiting for its answer.
  ssh_send_keepalive(raw_);
  ssh_send_keepalive(raw_);
}

SshSession::Awaitable<bool> SshSession::ping() {
  bool sent = false;
  std::uint64_t before = 0;
  auto step = [&]() -> std::optional<bool> {
    if (closed_) {
      return false;
    }
    // Baseline and request belong to the first try only. Taking them again on a retry would move
    // the baseline past the answer just received.
    if (!sent) {
      before = packet_counter_->in_packets;
      send_keepalive();
      sent = true;
    }
    if (packet_counter_->in_packets != before) {
      return true;
    }
    return std::nullopt;
  };
  co_return co_await until(step);
}

// ending

void SshSession::end(SshFailure failure) {
  // The first reason is kept; later calls change nothing.
  if (closed_) {
    return;
  }
  closed_ = true;
  failure_ = std::move(failure);
  boost::system::error_code ignored;
  // Closes only our duplicate and cancels its waits; libssh's descriptor stays libssh's to close.
  watch_.close(ignored);
  keepalive_.cancel();
  // Comes last so that woken steps find closed_ and failure_ already set.
  activity_.set(0);
}

void SshSession::terminate(SshFailure failure) {
  // Drops the connection without a goodbye to a peer that no longer answers. The channels go with
  // it, so their pointers are cleared before any step is woken.
  ssh_silent_disconnect(raw_);
  forget_channels();
  end(std::move(failure));
}

SshSession::Awaitable<void> SshSession::disconnect(std::string description) {
  using namespace asio::experimental::awaitable_operators;
  // libssh sends the goodbye at once only when the socket was found writable since its last
  // write; otherwise it would close the socket with the message still queued.
  auto flushed = [this]() -> std::optional<bool> {
    // The value only ends the wait; disconnect() does not look at it.
    if (closed_ || !watch_events()) {
      return false;
    }
    ssh_event_dopoll(event_, 0);
    if ((ssh_get_poll_flags(raw_) & SSH_WRITE_PENDING) == 0) {
      return true;
    }
    return std::nullopt;
  };
  asio::steady_timer limit(strand_, goodbye_flush_limit);
  // Whichever finishes first cancels the other, and the goodbye follows in both cases.
  co_await (until(flushed) || limit.async_wait(asio::use_awaitable));
  co_await on_strand(strand_, say_goodbye(std::move(description)));
}

SshSession::Awaitable<void> SshSession::say_goodbye(std::string description) {
  // The session may have ended on its own during the flush.
  if (closed_) {
    co_return;
  }
  ssh_session_set_disconnect_message(raw_, description.c_str());
  ssh_disconnect(raw_);
  forget_channels();
  end(SshFailure{SshFailure::Kind::other, "the SSH session was closed"});
}

std::string SshSession::failure_text() const {
  // The recorded reason comes first, because libssh's text only describes its latest error.
  return failure_ ? ssh_error_text(*failure_) : std::string(ssh_get_error(raw_));
}

// channels

std::unique_ptr<SshChannel> SshSession::direct_tcpip(std::string host, std::uint16_t port,
                                                     std::uint16_t originator_port) {
  // Touches nothing but the new state, so it needs no strand; libssh's channel is created in
  // open().
  auto state = std::make_shared<ChannelState>();
  state->host = std::move(host);
  state->port = port;
  state->originator_port = originator_port;
  return std::make_unique<SshChannel>(shared_from_this(), std::move(state));
}

void SshSession::forget_channels() {
  // libssh frees every channel of a session it disconnects.
  for (auto& state : channels_) {
    // The SshChannel still holds this state, and the null tells its later calls that the channel
    // is gone.
    state->raw = nullptr;
  }
  channels_.clear();
}

void SshSession::release_channel(ChannelState& state) {
  Progress before = progress();
  // The server still owes an answer, so the state stays in channels_ until
  // retire_abandoned_channels() has collected it.
  if (state.raw != nullptr && state.phase == ChannelState::Phase::opening) {
    state.abandoned = true;
  } else {
    if (state.raw != nullptr) {
      ssh_channel_free(state.raw);
      state.raw = nullptr;
    }
    // Finds nothing for a channel that was never opened or was already forgotten.
    std::erase_if(channels_, [&](const auto& kept) { return kept.get() == &state; });
  }
  // Freeing an open channel queues a close message, which may need a write wait.
  settle(before);
}

void SshSession::retire_abandoned_channels() {
  std::erase_if(channels_, [](const std::shared_ptr<ChannelState>& state) {
    if (!state->abandoned || state->raw == nullptr) {
      return false;
    }
    // A late answer to an open nobody waits for: close what the server opened.
    int rc = ssh_channel_open_forward(state->raw, state->host.c_str(), state->port,
                                      originator_address, state->originator_port);
    if (rc == SSH_AGAIN) {
      return false;
    }
    // Reached for success and refusal alike; freeing an opened channel also closes it towards the
    // server.
    ssh_channel_free(state->raw);
    state->raw = nullptr;
    return true;
  });
}

ChannelOpenError SshSession::open_failure() const {
  // Once the session has ended, its reason explains more than the channel's own error.
  if (closed_ && failure_) {
    return *failure_;
  }
  if (ssh_get_error_code(raw_) == SSH_REQUEST_DENIED) {
    if (auto refused = parse_refusal(ssh_get_error(raw_))) {
      return *refused;
    }
  }
  return classify_ssh_error(ssh_get_error(raw_));
}

SshChannel::SshChannel(std::shared_ptr<SshSession> session, std::shared_ptr<ChannelState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

SshChannel::~SshChannel() {
  // The last owner may be on any thread, while libssh may be used only on the strand. The posted
  // handler carries the session, which keeps it and the strand alive until the channel is
  // released.
  auto& strand = session_->strand_;
  asio::post(strand, [session = std::move(session_), state = std::move(state_)] {
    session->release_channel(*state);
  });
}

SshChannel::Awaitable<std::expected<void, ChannelOpenError>> SshChannel::open() {
  SshSession& session = *session_;
  ChannelState& state = *state_;
  auto step = [&]() -> std::optional<std::expected<void, ChannelOpenError>> {
    // Tested before raw, because forget_channels() clears raw and a dead session would otherwise
    // get a new channel.
    if (session.closed_) {
      return std::unexpected(session.open_failure());
    }
    // A later open() after a cut-short wait finds raw set and goes on with the same request.
    if (state.raw == nullptr) {
      state.raw = ssh_channel_new(session.raw_);
      if (state.raw == nullptr) {
        return std::unexpected(session.open_failure());
      }
      state.phase = ChannelState::Phase::opening;
      // Listed at once, so that forget_channels() can clear raw if the session ends during the
      // wait.
      session.channels_.push_back(state_);
    }
    int rc = ssh_channel_open_forward(state.raw, state.host.c_str(), state.port, originator_address,
                                      state.originator_port);
    if (rc == SSH_AGAIN) {
      return std::nullopt;
    }
    if (rc == SSH_OK) {
      state.phase = ChannelState::Phase::open;
      return std::expected<void, ChannelOpenError>();
    }
    // No answer is outstanding any more, so release_channel() frees the channel directly.
    state.phase = ChannelState::Phase::failed;
    return std::unexpected(session.open_failure());
  };
  co_return co_await session.until(step);
}

SshChannel::Awaitable<std::expected<std::size_t, std::string>>
SshChannel::read_some(std::span<char> buffer) {
  SshSession& session = *session_;
  ChannelState& state = *state_;
  auto step = [&]() -> std::optional<std::expected<std::size_t, std::string>> {
    if (state.raw == nullptr || state.phase != ChannelState::Phase::open) {
      return std::unexpected(session.failure_text());
    }
    int got = ssh_channel_read_nonblocking(state.raw, buffer.data(),
                                           static_cast<std::uint32_t>(buffer.size()), 0);
    // Data in hand is delivered before any end or error is considered.
    if (got > 0) {
      return static_cast<std::size_t>(got);
    }
    // A plain 0 from libssh can also mean "nothing yet"; only the end-of-file test turns it into
    // the end of the data.
    if (got == SSH_EOF || ssh_channel_is_eof(state.raw) != 0) {
      return std::size_t{0};
    }
    if (got == SSH_ERROR || session.closed_) {
      return std::unexpected(session.failure_text());
    }
    // A channel closed without an end-of-file mark also counts as the end of the data.
    if (ssh_channel_is_closed(state.raw) != 0) {
      return std::size_t{0};
    }
    return std::nullopt;
  };
  co_return co_await session.until(step);
}

SshChannel::Awaitable<std::expected<void, std::string>>
SshChannel::write_all(std::span<const char> data) {
  SshSession& session = *session_;
  ChannelState& state = *state_;
  // Kept outside the step, so a retry goes on after the bytes already accepted.
  std::size_t done = 0;
  auto step = [&]() -> std::optional<std::expected<void, std::string>> {
    // Empty data succeeds without looking at the channel.
    while (done < data.size()) {
      if (state.raw == nullptr || session.closed_ || ssh_channel_is_closed(state.raw) != 0) {
        return std::unexpected(session.closed_ ? session.failure_text()
                                               : std::string("the channel is closed"));
      }
      // The window is what the server will still take. Its update arrives as a packet, which makes
      // settle() wake this step.
      std::uint32_t window = ssh_channel_window_size(state.raw);
      if (window == 0) {
        return std::nullopt;
      }
      // With 100000 bytes and a window of 65536, the first pass offers 65536; after a new window
      // of 65536 the last 34464 follow.
      std::size_t chunk = std::min<std::size_t>(data.size() - done, window);
      int wrote =
          ssh_channel_write(state.raw, data.data() + done, static_cast<std::uint32_t>(chunk));
      if (wrote < 0) {
        return std::unexpected(session.failure_text());
      }
      if (wrote == 0) {
        return std::nullopt;
      }
      done += static_cast<std::size_t>(wrote);
    }
    return std::expected<void, std::string>();
  };
  co_return co_await session.until(step);
}

SshChannel::Awaitable<std::expected<void, std::string>> SshChannel::send_eof() {
  SshSession& session = *session_;
  ChannelState& state = *state_;
  // Never asks to wait; going through until() puts the call on the strand and lets settle() watch
  // for the queued output.
  auto step = [&]() -> std::optional<std::expected<void, std::string>> {
    if (state.raw == nullptr || ssh_channel_send_eof(state.raw) != SSH_OK) {
      return std::unexpected(session.failure_text());
    }
    return std::expected<void, std::string>();
  };
  co_return co_await session.until(step);
}

} // namespace lanternix::tunnel
