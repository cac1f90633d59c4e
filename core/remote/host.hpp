// The remote host: what lives inside the core while remote access is on. It keeps the computer
// registered at the vendor's relay with one WebSocket, answers pairing requests and keeps the
// paired screens, their log and its own identity. The core reaches it through the operations
// below (start, stop, resume, enable, rename, snapshot); it tells the core what happens through
// two broadcasts, and asks the app for what it cannot do itself through the functions of its
// `HostConfig` (the relay ticket, storage, the pairing notice), each of which holds only a weak
// reference to the core.
//
// Locks: `LinkState` first, then `HostState`, the log or a channel's own; never the reverse, and
// none across a network wait. The relay link task (relay_link.hpp) is the host's one long task;
// it holds the host weakly and ends when the host is shut down or gone. Messages for the relay
// go through the link's sender, an unbounded queue, so no sender waits for the network.
//
// A channel carries pairing requests until a paired tablet's handshake keys it; from then on it
// carries sealed frames (channel_frames.hpp): requests to the host's own routes or to the app,
// streams, pings. A channel's own locks (crypto, parts, streams, log entry) are each taken alone,
// after `LinkState` when both are needed.
#pragma once

#include "base/async/broadcast.hpp"
#include "base/async/parked.hpp"
#include "base/async/watch.hpp"
#include "core/remote/host_records.hpp"
#include "core/remote/inflight_budget.hpp"
#include "core/remote/oversized_message.hpp"
#include "remote/frames.hpp"
#include "remote/host_key.hpp"
#include "remote/pairing_code.hpp"
#include "remote/ws_client.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lanternix::core {

// ---- what the host asks of the app ----

// The relay ticket: the text, none when nobody is signed in, or a failure text.
struct TicketAnswer {
  std::optional<std::string> ticket;
  std::optional<std::string> failure;
};

struct RemoteStorage {
  std::function<std::expected<std::optional<HostState>, std::string>()> load_state;
  std::function<std::expected<void, std::string>(const HostState&)> save_state;
  std::function<std::expected<std::vector<LogEntry>, std::string>()> load_log;
  std::function<std::expected<void, std::string>(const std::vector<LogEntry>&)> save_log;
};

// A pending pairing that has its code, as the app shows it.
struct PairingView {
  std::string id;
  std::string screen_id;
  std::string name;
  std::string platform;
  std::string code;
  std::string fingerprint;        // the tablet key's, grouped
  std::string fingerprint_digits; // the same, 12 digits
  std::int64_t at = 0;            // ms since the Unix epoch
};

// ---- what a tablet asks of the app ----

// An item between a stream session, the multiplexer and the app.
struct StreamText {
  std::string text;
};
struct StreamBinary {
  remote::Bytes bytes;
};
struct StreamClose {
  std::uint16_t code = 1000;
  std::string reason;
};
using StreamMessage = std::variant<StreamText, StreamBinary, StreamClose>;
using StreamSender = remote::QueueSender<StreamMessage>;
using StreamReceiver = remote::QueueReceiver<StreamMessage>;

struct Channel;
class RemoteHost;

// Who asks: a copy of the calling screen, the host (not owned) and the channel it came on.
struct TabletCaller {
  Screen screen;
  std::weak_ptr<RemoteHost> host;
  std::shared_ptr<Channel> channel;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TabletRequest {
  std::string method;
  std::string path; // the query included
  HeaderList headers;
  std::optional<remote::Bytes> body;
};

struct TabletAnswer {
  std::uint16_t status = 200;
  std::string body; // bytes; held as text so that a JSON answer moves in whole
  std::optional<std::string> content_type;
  HeaderList headers;
};

// The app's two ends of an accepted stream.
struct AppStream {
  StreamSender to_app;     // the tablet's messages
  StreamReceiver from_app; // the app's messages for the tablet
};
struct StreamRefusal {
  std::uint16_t code = 4404;
  std::string reason;
};
using StreamOpened = std::expected<AppStream, StreamRefusal>;

struct HostConfig {
  std::string relay; // base address of the relay
  std::string product = "lanternix";
  std::string name;
  std::string platform = "linux";
  std::chrono::seconds pairing_ttl{300};
  std::uint64_t log_capacity = 1000; // 0 acts as 1
  std::uint64_t max_pending_pairings = 20;
  bool push_screen_changes = true;
  bool allow_screen_list = true;
  bool allow_remote_revoke = true;
  bool start_disabled = true;
  // A development run (LANTERNIX_ALLOW_ENV) may reach a relay on this computer over plain HTTP
  // and ws; everything else must be TLS.
  bool development = false;
  std::function<boost::asio::awaitable<TicketAnswer>()> relay_ticket;
  RemoteStorage store;
  std::function<void(const PairingView&)> on_pairing;
  // A tablet's request outside the host's own routes, and a stream it opens.
  std::function<boost::asio::awaitable<TabletAnswer>(TabletCaller, TabletRequest)> request;
  std::function<boost::asio::awaitable<StreamOpened>(TabletCaller, std::string path)> open_stream;
  // A signed decision of the calling screen for that kind and id: its decision word, or the code
  // it was refused with. Unset, every decision is refused as "unsigned".
  std::function<std::expected<std::string, std::string>(
      const Screen& caller, std::string_view token, std::string_view kind, std::string_view id)>
      verify_decision;
  // The link's waits between attempts, cut short by a wake-up; tests replace it to see the
  // back-off without waiting for it.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> link_wait;
};

// ---- what the host tells the app ----

struct RelayReady {
  std::string host_id;
};
struct RelayStatus {
  std::optional<std::string> failure;
};
struct PairingRequested {
  PairingView view;
};
struct PairingResolved {
  std::string id;
  std::string device;
  std::string outcome; // "allowed", "denied", "expired", "cancelled"
};
struct ScreenPaired {
  Screen screen;
};
struct ScreenRemoved {
  Screen screen;
  std::optional<std::string> remover; // none: removed on the computer
};
struct ScreenConnected {
  std::string screen;
  std::uint64_t log_id = 0;
};
struct ScreenDisconnected {
  std::string screen;
  std::string reason;
  std::uint64_t log_id = 0;
};
using HostEvent = std::variant<RelayReady, RelayStatus, PairingRequested, PairingResolved,
                               ScreenPaired, ScreenRemoved, ScreenConnected, ScreenDisconnected>;

// A screen renaming itself; sent by the screens' own routes, which come with the channels.
struct ScreenNotice {
  std::string screen;
  std::string name;
  std::string old_name;
  bool first_registration = false;
};

inline constexpr std::size_t host_event_capacity = 256;
inline constexpr std::size_t screen_notice_capacity = 64;

// ---- the host's parts ----

// One signal kept until a wait takes it: a wake-up given while the link is busy ends its next
// wait at once; further wake-ups before that wait add nothing.
class WakeSignal : public base::Parked {
public:
  void signal() {
    {
      std::lock_guard lock(mutex);
      pending_ = true;
    }
    wake_all();
  }
  boost::asio::awaitable<void> wait();

private:
  bool pending_ = false; // under `mutex`
};

// The host's tasks beside the relay link (the notice loop and its timers, the name watch, stream
// sessions, tablet requests, pushes): each holds a `Running` while it runs, and the host's
// shut-down waits until none is left, so that none of them outlives the core's stop.
class HostTasks : public base::Parked {
public:
  class Running {
  public:
    explicit Running(std::shared_ptr<HostTasks> tasks);
    Running(Running&& other) noexcept = default;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    ~Running();

  private:
    std::shared_ptr<HostTasks> tasks_;
  };

  boost::asio::awaitable<void> none_left();

private:
  std::size_t running_ = 0; // under `mutex`
};

struct PendingPairing {
  std::string id; // base64url of 9 random bytes
  std::string device;
  std::string name;
  std::string platform;
  remote::PublicKeyBytes tablet_key{};
  remote::PairingNonce host_nonce{};
  remote::PairingNonce tablet_nonce{}; // set with the code
  std::optional<std::string> code;     // once the tablet's nonce arrived
  std::int64_t created = 0;
  std::uint64_t log_id = 0;
  std::uint32_t cid = 0;
};

// The keys a handshake installed: one cipher per direction, each with its own counter.
struct ChannelCrypto {
  remote::FrameCipher send;    // host to tablet
  remote::FrameCipher receive; // tablet to host
};

struct StreamEntry {
  std::uint64_t serial = 0; // tells a session whether the entry is still its own
  StreamSender sender;
};

// What a channel keeps for checking its screen's signed decisions when the host's own records
// cannot be reached any more: the host's product and id as they were when the channel opened,
// and the nonces of the decisions accepted on it.
struct ChannelDecisions {
  std::string product;
  std::string host_id; // empty when the host had none
  std::mutex mutex;
  std::vector<Seen> used; // under `mutex`
};

// A tablet connection the relay opened.
struct Channel {
  std::uint32_t cid = 0;
  std::string device;
  boost::json::value info; // the relay's "info" object, null without one
  std::vector<std::uint64_t> pairing_log_ids;

  std::mutex crypto_mutex;
  std::unique_ptr<ChannelCrypto> crypto; // none before the first handshake and after the close

  std::mutex parts_mutex; // guards the three below
  remote::PartsBuffer parts;
  InflightHold parts_hold;                   // the parts' bytes in the device's budget
  std::optional<OversizedMessage> oversized; // a message in progress that did not fit in it

  std::mutex stream_mutex;
  std::map<std::uint32_t, StreamEntry> streams;

  std::mutex log_mutex;
  std::optional<std::uint64_t> log_id; // the "channel" entry of the latest handshake

  std::atomic<bool> proven{false}; // a frame opened since the latest handshake

  ChannelDecisions decisions;
};

struct LinkState {
  std::vector<PendingPairing> pending;
  // Relay requests waiting for their answer, by reference; dropping a sender closes its slot.
  std::map<std::uint64_t, remote::QueueSender<boost::json::value>> requests;
  std::uint64_t last_request = 0;
  std::optional<std::string> last_failure;
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels;
  std::uint64_t generation = 0; // raised by every link that takes over and by every stop
  std::optional<remote::WsSender> relay;
  bool stopping = false;
  bool ready = false;
  bool shut_down = false; // the core is ending: the link task returns
};

class RemoteHost {
public:
  RemoteHost(HostConfig config, remote::HostKey key, HostState state, std::vector<LogEntry> log);

  const HostConfig config;
  const remote::HostKey key;

  std::mutex state_mutex;
  HostState state;

  std::mutex name_mutex;
  std::string name;

  std::mutex link_mutex;
  LinkState link;

  std::mutex log_mutex;
  std::vector<LogEntry> log;

  base::BroadcastSender<HostEvent> events;
  base::BroadcastSender<ScreenNotice> notices;
  // Shared, so the link can wait on it without holding the host.
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  std::weak_ptr<RemoteHost> self;
  // Where the host's tasks run; set by `start_host`.
  boost::asio::any_io_executor executor;
  // True once the core is ending: the host's timers stop waiting.
  base::WatchCell<bool> closing{false};
  // True once the relay link task has ended, and from then on: every stop waits for it, the
  // second one too.
  base::WatchCell<bool> link_ended{false};
  // Shared, so a task can count itself without holding the host.
  std::shared_ptr<HostTasks> tasks = std::make_shared<HostTasks>();
  // Every opened stream takes the next one.
  std::atomic<std::uint64_t> stream_serial{1};
  // What each tablet's unfinished messages hold, across its channels.
  std::shared_ptr<InflightBudget> inflight = std::make_shared<InflightBudget>();
};

// ---- start and the facade ----

// Loads or creates the state and the key, closes log entries an earlier run left open and
// starts the relay link on `executor`. The error is the text the app shows.
std::expected<std::shared_ptr<RemoteHost>, std::string>
start_host(const boost::asio::any_io_executor& executor, HostConfig config);

// Closes the relay socket ("stopping"), cancels waiting pairings and pauses the link.
void stop_host(RemoteHost& host);
// Clears the pause and wakes the link.
void resume_host(RemoteHost& host);
// Stores the switched-off flag, then stops or resumes.
void set_remote_enabled(RemoteHost& host, bool on);
// The trimmed name, when it is not empty and differs from the current one; answers the change.
bool rename_host(RemoteHost& host, std::string_view name);
// Removes a paired screen: its channels are told "revoked" with who did it, kicked at the relay
// and closed, and the other screens get a push. False when no screen had that id. `remover` is
// the screen that asked; none when the computer did.
bool revoke_screen(RemoteHost& host, std::string_view id, std::optional<std::string> remover);
// Stops for good and waits for the link task and every other task of the host to end: the core's
// stop calls it before the runtime goes.
boost::asio::awaitable<void> shut_down_host(std::shared_ptr<RemoteHost> host);

// Starts `body` on a strand of the host's executor as one of its tasks (`HostTasks`); a body that
// may wait long ends by itself once the host is `closing`. The strand is the body's own, so its
// races of an operation against a deadline or a close (`||`) complete one branch at a time, as
// their cancellation needs; the host's executor runs on many threads.
void spawn_host_task(RemoteHost& host, boost::asio::awaitable<void> body);

struct HostSnapshot {
  std::string relay;
  std::string product;
  std::string fingerprint;
  std::string fingerprint_digits;
  std::string name;
  std::vector<Screen> screens;
  std::vector<std::string> online; // ids of the screens with a keyed channel
  std::vector<PairingView> pairings;
  std::optional<std::string> host_id;
  std::optional<std::string> last_failure;
  bool enabled = false;
  bool ready = false;
};
HostSnapshot remote_host_snapshot(RemoteHost& host);

// ---- inside the host ----

// Persists a copy of the state; a failure is ignored (memory stays authoritative).
void save_host_state(RemoteHost& host);
// Queues the compact JSON as a text message when the link is up; else it is dropped. The first
// form takes `LinkState` itself, the second is for a caller that holds it.
void send_to_relay(RemoteHost& host, const boost::json::value& message);
void send_to_relay_locked(LinkState& link, const boost::json::value& message);
// Publishes without waiting; nobody listening is no error.
void publish(RemoteHost& host, HostEvent event);

// Drops the message in progress on the channel, its share of the budget with it.
void drop_message_in_progress(Channel& channel);

// The connection log: append (answers the id), set an outcome and optionally the end time.
std::uint64_t log_append(RemoteHost& host, std::string kind, std::string screen,
                         std::string screen_name, boost::json::value info);
void finish_log_entry(RemoteHost& host, std::uint64_t id, std::string_view outcome, bool end);
// At most `limit` entries, newest first, of one screen when given.
std::vector<LogEntry> read_log_entries(RemoteHost& host, std::size_t limit,
                                       const std::optional<std::string>& screen);

// Under the held `LinkState`: ends one channel: its keys dropped, its streams closed with 1001 and
// the reason, its log entry ended with the reason, its pending pairings cancelled and their log
// entries ended; an unknown id does nothing.
void close_channel_locked(RemoteHost& host, LinkState& link, std::uint32_t cid,
                          std::string_view reason);
// Under the held `LinkState`: closes every channel with the reason.
void sweep_link_locked(RemoteHost& host, LinkState& link, std::string_view reason);

std::int64_t now_ms();

} // namespace lanternix::core
