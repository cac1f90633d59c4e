// One SSH session on libssh, driven from the asynchronous runtime.
//
// libssh is used in its non-blocking mode and only ever from one strand. Every operation is a
// step that libssh either finishes or answers "again"; a step that must wait parks until the
// session has news (a packet arrived, output drained, the session ended) and then tries again.
// Once signed in, the session reads in the background on its own: readable data is handed to
// libssh as it arrives, and a keepalive that wants an answer goes out after 15 seconds without
// a packet from the server; after more than three unanswered intervals the session ends.
//
// The session is shared: channels keep it alive, and it is destroyed with its last reference.
// Connecting, host-key trust and the sign-in policy belong to ssh_connect.hpp; this module only
// runs the protocol steps.
#pragma once

#include "base/async/watch.hpp"
#include "tunnel/key_decoder.hpp"
#include "tunnel/ssh_errors.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct ssh_session_struct;
struct ssh_event_struct;
struct ssh_counter_struct;

namespace lanternix::tunnel {

struct KbdPrompt {
  std::string text;
  bool echo = false; // the answer may be shown as it is typed
};

struct AuthReply {
  enum class Result { success, denied, partial, info };
  Result result = Result::denied;
  std::vector<AuthMethod> methods; // denied, partial: what the server still accepts
  std::vector<KbdPrompt> prompts;  // info: the questions of a keyboard-interactive round
};

// The server refused a channel (RFC 4254 reason code and its description).
struct ChannelRefused {
  std::uint32_t code = 0;
  std::string description;
};

using ChannelOpenError = std::variant<ChannelRefused, SshFailure>;

class SshChannel;
struct ChannelState;

class SshSession : public std::enable_shared_from_this<SshSession> {
public:
  template <typename T> using Awaitable = boost::asio::awaitable<T>;
  template <typename T> using Failable = std::expected<T, SshFailure>;

  // Takes over a connected socket; `host` and `port` name the server to libssh.
  static std::expected<std::shared_ptr<SshSession>, std::string>
  adopt(boost::asio::ip::tcp::socket socket, const std::string& host, std::uint16_t port);

  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  ~SshSession();

  // handshake and sign-in

  // Version exchange and key exchange; answers the server key's fingerprint.
  Awaitable<Failable<std::string>> handshake();
  Awaitable<Failable<AuthReply>> auth_password(std::string user, std::string password);
  Awaitable<Failable<AuthReply>> auth_publickey(std::string user, const PrivateKey& key);
  Awaitable<Failable<AuthReply>> auth_kbdint_start(std::string user);
  Awaitable<Failable<AuthReply>> auth_kbdint_answer(std::string user,
                                                    std::vector<std::string> answers);
  // Signed in: from now on the session reads in the background and sends keepalives.
  Awaitable<void> start_serving();

  // serving

  // True once the session has ended, for whatever reason.
  bool is_closed() const { return closed_.load(); }
  // A direct-tcpip channel to host:port, announced as coming from 127.0.0.1:originator_port;
  // nothing is sent until it is opened.
  std::unique_ptr<SshChannel> direct_tcpip(std::string host, std::uint16_t port,
                                           std::uint16_t originator_port);
  // Sends a keepalive that wants an answer; true once the server has sent anything since,
  // false when the session ends first.
  Awaitable<bool> ping();
  // Ends the session with disconnect reason 11 (by application) and `description`.
  Awaitable<void> disconnect(std::string description);

private:
  friend class SshChannel;
  struct Progress;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  SshSession(const boost::asio::any_io_executor& executor, ssh_session_struct* raw, int fd);

  template <typename Step> auto until(Step step);
  template <typename Step, typename Result>
  Awaitable<std::uint64_t> attempt(Step& step, std::optional<Result>& result);

  // on the strand
  Progress progress() const;
  std::uint64_t settle(const Progress& before);
  void arm_watches();
  bool watch_events();
  void on_ready(bool read, const boost::system::error_code& error);
  void schedule_keepalive();
  void on_keepalive();
  void send_keepalive();
  void retire_abandoned_channels();
  void release_channel(ChannelState& state);
  void forget_channels();
  void terminate(SshFailure failure);
  void end(SshFailure failure);
  Awaitable<void> serve_on_strand();
  Awaitable<void> say_goodbye(std::string description);
  std::optional<Failable<AuthReply>> auth_reply(int rc);
  SshFailure handshake_failure() const;
  ChannelOpenError open_failure() const;
  std::string failure_text() const;

  Strand strand_;
  ssh_session_struct* raw_;
  boost::asio::posix::stream_descriptor watch_; // our own copy of libssh's socket, for readiness
  std::unique_ptr<ssh_counter_struct> socket_counter_;
  std::unique_ptr<ssh_counter_struct> packet_counter_;
  base::WatchCell<int> activity_{0}; // its version grows whenever a waiting step should retry
  std::atomic<bool> closed_ = false;

  // strand only
  ssh_event_struct* event_ = nullptr; // set once serving
  std::optional<SshFailure> failure_;
  bool reading_ = false;
  bool writing_ = false;
  boost::asio::steady_timer keepalive_;
  std::uint64_t keepalive_seen_ = 0;
  int keepalive_unanswered_ = 0;
  std::vector<std::shared_ptr<ChannelState>> channels_;
};

// One direct-tcpip channel; closed when dropped.
class SshChannel {
public:
  template <typename T> using Awaitable = boost::asio::awaitable<T>;

  SshChannel(std::shared_ptr<SshSession> session, std::shared_ptr<ChannelState> state);
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel();

  // Asks the server to open the channel and waits for its answer; may be awaited again after
  // an earlier wait was cut short.
  Awaitable<std::expected<void, ChannelOpenError>> open();
  // Some bytes, or 0 at the end of the server's data.
  Awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer);
  Awaitable<std::expected<void, std::string>> write_all(std::span<const char> data);
  // Tells the server that nothing more will be sent.
  Awaitable<std::expected<void, std::string>> send_eof();

private:
  std::shared_ptr<SshSession> session_;
  std::shared_ptr<ChannelState> state_;
};

} // namespace lanternix::tunnel
