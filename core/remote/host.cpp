/*
 * Runs the host's life: it loads or creates the stored state and key, starts the relay link as a
 * task, and stops, resumes or shuts it down. Channels, pending pairings and the relay connection
 * live in the link state under `link_mutex`; the stored state, the log and the name have locks of
 * their own. Functions ending in `_locked` expect the caller to hold the lock already, the others
 * take it themselves. Closing a channel ends its streams, log entry and pairings together, and
 * stopping or revoking goes through that same path. Host tasks are counted, so a shutdown can wait
 * for the last one.
 */
#include "core/remote/host.hpp"

#include "base/async/beneath_strand.hpp"
#include "base/async/task.hpp"
#include "base/json_text.hpp"
#include "core/remote/channel_frames.hpp"
#include "core/remote/local_routes.hpp"
#include "core/remote/relay_link.hpp"
#include "core/remote/relay_push.hpp"
#include "core/remote/screen_views.hpp"
#include "engines/sql/chars.hpp"
#include "remote/fingerprint.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

// The flag is cleared once the wait is over. It is not a count, so several signals that arrive
// before then are answered by a single wake.
asio::awaitable<void> WakeSignal::wait() {
  co_await async_park([this] { return pending_; }, asio::use_awaitable);
  std::lock_guard lock(mutex);
  pending_ = false;
}

HostTasks::Running::Running(std::shared_ptr<HostTasks> tasks) : tasks_(std::move(tasks)) {
  std::lock_guard lock(tasks_->mutex);
  ++tasks_->running_;
}

// A moved-from `Running` holds no tasks and counts nothing down, so handing one along still lowers
// the count exactly once. The waiters are woken after the lock is let go.
HostTasks::Running::~Running() {
  if (!tasks_) {
    return;
  }
  bool last = false;
  {
    std::lock_guard lock(tasks_->mutex);
    last = --tasks_->running_ == 0;
  }
  if (last) {
    tasks_->wake_all();
  }
}

asio::awaitable<void> HostTasks::none_left() {
  co_await async_park([this] { return running_ == 0; }, asio::use_awaitable);
}

// `name` is copied from the member `config`, because the parameter has been moved from by then;
// `config` must therefore stay declared before `name`.
RemoteHost::RemoteHost(HostConfig host_config, remote::HostKey host_key, HostState host_state,
                       std::vector<LogEntry> host_log)
    : config(std::move(host_config)), key(std::move(host_key)), state(std::move(host_state)),
      name(config.name), log(std::move(host_log)),
      events(base::broadcast_channel<HostEvent>(host_event_capacity)),
      notices(base::broadcast_channel<ScreenNotice>(screen_notice_capacity)) {}

// A clock set before 1970 gives 0, so callers never see a negative time.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

// The state is saved before anyone uses it. If that fails the host does not start, since tablets
// would otherwise pair with a key that is lost at the next start.
std::expected<HostState, std::string> fresh_state(const HostConfig& config) {
  const auto pair = remote::generate_key_pair();
  HostState state;
  state.key = remote::host_key_record(remote::HostKey{pair.secret, pair.public_key});
  state.disabled = config.start_disabled;
  if (auto saved = config.store.save_state(state); !saved) {
    return std::unexpected(saved.error());
  }
  return state;
}

// Entries an earlier run left open end at this start, as "host stopped" unless they had an outcome.
std::vector<LogEntry> closed_log(const HostConfig& config) {
  // A log that does not load counts as empty and does not keep the host from starting.
  auto loaded = config.store.load_log();
  std::vector<LogEntry> log = loaded ? std::move(*loaded) : std::vector<LogEntry>{};
  bool changed = false;
  const std::int64_t now = now_ms();
  for (auto& entry : log) {
    if (!entry.disconnected_at) {
      entry.disconnected_at = now;
      if (!entry.outcome) {
        entry.outcome = "host stopped";
      }
      changed = true;
    }
  }
  if (changed) {
    (void)config.store.save_log(log);
  }
  return log;
}

asio::awaitable<void> timer_wait(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The caller holds `log_mutex`, so saves happen in the order of the changes. A failed save is
// ignored and the log in memory carries on.
void save_log_locked(RemoteHost& host) {
  (void)host.config.store.save_log(host.log);
}

} // namespace

// State, key and log are loaded before the host object exists, so a failure returns while no task
// is running yet.
std::expected<std::shared_ptr<RemoteHost>, std::string>
start_host(const asio::any_io_executor& executor, HostConfig config) {
  // The wait can be supplied by the configuration; the plain timer is only the default.
  if (!config.link_wait) {
    config.link_wait = timer_wait;
  }
  auto stored = config.store.load_state();
  if (!stored) {
    return std::unexpected(stored.error());
  }
  // No stored state means a first start and gets a fresh key. A state that failed to load has
  // already returned above, so it is never overwritten by a new one.
  if (!*stored) {
    auto made = fresh_state(config);
    if (!made) {
      return std::unexpected(made.error());
    }
    stored->emplace(std::move(*made));
  }
  auto key = remote::load_host_key((*stored)->key);
  if (!key) {
    return std::unexpected("the stored host key does not load: " + key.error());
  }
  std::vector<LogEntry> log = closed_log(config);
  auto host = std::make_shared<RemoteHost>(std::move(config), std::move(*key), std::move(**stored),
                                           std::move(log));
  // Has to be set before the link is spawned below, which is handed `self`.
  host->self = host;
  // Its tasks make strands of their own, not on top of the strand of the request that started it.
  host->executor = base::beneath_strand(executor);
  // The completion handler gets its own copy, so it does not need the host to be alive. It sets
  // the value even when the link ends by an exception; otherwise `shut_down_host` would wait
  // forever.
  auto ended = host->link_ended;
  // The link's races (its back-off against a wake, its pings against the session's end) need a
  // strand.
  asio::co_spawn(asio::make_strand(host->executor), run_relay_link(host->self),
                 [ended](const std::exception_ptr&) mutable { ended.set(true); });
  return host;
}

// Copies the state under the lock and writes it without, so a slow store does not block readers.
// Callers must not hold `state_mutex`.
void save_host_state(RemoteHost& host) {
  HostState copy;
  {
    std::lock_guard lock(host.state_mutex);
    copy = host.state;
  }
  (void)host.config.store.save_state(copy);
}

// The caller holds `link_mutex`. Without a relay connection the message is dropped, not queued.
void send_to_relay_locked(LinkState& link, const json::value& message) {
  if (link.relay) {
    (void)link.relay->send(remote::WsText{base::to_json_text(message)});
  }
}

void send_to_relay(RemoteHost& host, const json::value& message) {
  std::lock_guard lock(host.link_mutex);
  send_to_relay_locked(host.link, message);
}

void publish(RemoteHost& host, HostEvent event) {
  host.events.send(std::move(event));
}

// All three go under one lock, so the next part to arrive starts a new message and cannot join the
// remains of an old one.
void drop_message_in_progress(Channel& channel) {
  std::lock_guard lock(channel.parts_mutex);
  channel.parts.clear();
  channel.parts_hold.release();
  channel.oversized.reset();
}

// ---- the log ----

std::uint64_t log_append(RemoteHost& host, std::string kind, std::string screen,
                         std::string screen_name, json::value info) {
  std::lock_guard lock(host.log_mutex);
  LogEntry entry;
  // Ids grow from the last entry, and trimming takes entries from the front, so an id is not given
  // out twice while the log holds anything. With a capacity of 3, adding to 5, 6, 7 gives 8 and
  // leaves 6, 7, 8.
  entry.id = host.log.empty() ? 1 : host.log.back().id + 1;
  entry.kind = std::move(kind);
  entry.screen = std::move(screen);
  entry.screen_name = std::move(screen_name);
  entry.connected_at = now_ms();
  entry.info = std::move(info);
  host.log.push_back(std::move(entry));
  // A configured capacity of 0 counts as 1, so the new entry survives the trimming and `back()`
  // below is valid.
  const std::size_t capacity = std::max<std::uint64_t>(1, host.config.log_capacity);
  if (host.log.size() > capacity) {
    host.log.erase(host.log.begin(), host.log.end() - static_cast<std::ptrdiff_t>(capacity));
  }
  save_log_locked(host);
  return host.log.back().id;
}

// The first outcome and the first end time stay: an entry that ended as "closed" is not changed by
// a later "host stopped". With `end` false only the outcome is filled in. Searched from the back,
// where recent entries are; an id already trimmed away is ignored.
void finish_log_entry(RemoteHost& host, std::uint64_t id, std::string_view outcome, bool end) {
  std::lock_guard lock(host.log_mutex);
  auto found = std::find_if(host.log.rbegin(), host.log.rend(),
                            [id](const LogEntry& entry) { return entry.id == id; });
  if (found == host.log.rend()) {
    return;
  }
  if (!found->outcome) {
    found->outcome = std::string(outcome);
  }
  if (end && !found->disconnected_at) {
    found->disconnected_at = now_ms();
  }
  save_log_locked(host);
}

// Newest first, and `limit` counts matching entries only: with screens a, b, a, b under ids 1 to
// 4, a limit of 2 for "a" gives 3 and 1.
std::vector<LogEntry> read_log_entries(RemoteHost& host, std::size_t limit,
                                       const std::optional<std::string>& screen) {
  std::lock_guard lock(host.log_mutex);
  std::vector<LogEntry> out;
  for (auto it = host.log.rbegin(); it != host.log.rend() && out.size() < limit; ++it) {
    if (!screen || it->screen == *screen) {
      out.push_back(*it);
    }
  }
  return out;
}

// ---- channels ----

void close_channel_locked(RemoteHost& host, LinkState& link, std::uint32_t cid,
                          std::string_view reason) {
  // The caller holds `link_mutex`. A channel that is already gone is left alone, so closing twice
  // does no harm.
  auto found = link.channels.find(cid);
  if (found == link.channels.end()) {
    return;
  }
  // Taken out of the map before the erase, so the channel lives on until the rest of its teardown
  // is done.
  std::shared_ptr<Channel> channel = std::move(found->second);
  link.channels.erase(found);
  {
    // The keys go first: from here on nothing more can be sealed or opened on this channel.
    std::lock_guard lock(channel->crypto_mutex);
    channel->crypto.reset();
  }
  drop_message_in_progress(*channel);
  std::map<std::uint32_t, StreamEntry> streams;
  {
    // The streams are swapped out under the lock and told afterwards, so the lock is not held
    // while sending.
    std::lock_guard lock(channel->stream_mutex);
    streams.swap(channel->streams);
  }
  for (auto& [sid, entry] : streams) {
    (void)entry.sender.send(StreamClose{1001, std::string(reason)});
  }
  std::optional<std::uint64_t> log_id;
  {
    std::lock_guard lock(channel->log_mutex);
    // Taking the id away means this entry is finished once only. A channel that never completed a
    // handshake has none, and no disconnect is published for it.
    log_id = std::exchange(channel->log_id, std::nullopt);
  }
  if (log_id) {
    finish_log_entry(host, *log_id, reason, true);
    publish(host, ScreenDisconnected{channel->device, std::string(reason), *log_id});
  }
  // Moves this channel's pairings to the back and keeps the others in order: with cids 4, 7, 4, 9,
  // closing 4 gives 7, 9 and then the two to cancel.
  auto cancelled = std::stable_partition(link.pending.begin(), link.pending.end(),
                                         [cid](const PendingPairing& p) { return p.cid != cid; });
  for (auto it = cancelled; it != link.pending.end(); ++it) {
    publish(host, PairingResolved{it->id, it->device, "cancelled"});
  }
  link.pending.erase(cancelled, link.pending.end());
  // `finish_log_entry` keeps an outcome that is already there, so only pairings still undecided
  // become "cancelled".
  for (std::uint64_t id : channel->pairing_log_ids) {
    finish_log_entry(host, id, "cancelled", true);
  }
}

void sweep_link_locked(RemoteHost& host, LinkState& link, std::string_view reason) {
  // Starts from `begin()` each time, because closing erases the entry and would invalidate an
  // iterator kept across the call.
  while (!link.channels.empty()) {
    close_channel_locked(host, link, link.channels.begin()->first, reason);
  }
  // Pairings whose channel had already gone end too.
  for (const auto& pairing : link.pending) {
    publish(host, PairingResolved{pairing.id, pairing.device, "cancelled"});
    finish_log_entry(host, pairing.log_id, "cancelled", true);
  }
  link.pending.clear();
  link.requests.clear();
}

// ---- the facade ----

void stop_host(RemoteHost& host) {
  // One hold of the link lock covers everything, so no channel can be added between closing the
  // relay and the sweep. Only `stopping` is set, which `resume_host` can clear again; a final end
  // also needs `shut_down`.
  std::lock_guard lock(host.link_mutex);
  auto& link = host.link;
  link.stopping = true;
  ++link.generation;
  if (link.relay) {
    (void)link.relay->send(remote::WsClose{1000, "stopping"});
    link.relay.reset();
  }
  link.ready = false;
  sweep_link_locked(host, link, "host stopped");
}

void resume_host(RemoteHost& host) {
  {
    // The flag is cleared before the signal, so the woken link no longer finds itself stopping.
    std::lock_guard lock(host.link_mutex);
    host.link.stopping = false;
  }
  host.wake->signal();
}

void set_remote_enabled(RemoteHost& host, bool on) {
  {
    std::lock_guard lock(host.state_mutex);
    host.state.disabled = !on;
  }
  // The choice is saved before it takes effect, so a restart in between already follows it.
  save_host_state(host);
  on ? resume_host(host) : stop_host(host);
}

bool rename_host(RemoteHost& host, std::string_view name) {
  const std::string trimmed(engines::trim_white_space(name));
  {
    std::lock_guard lock(host.name_mutex);
    // Compared after trimming: a name of spaces only, or the current name with spaces around it,
    // changes nothing and tells nobody.
    if (trimmed.empty() || trimmed == host.name) {
      return false;
    }
    host.name = trimmed;
  }
  // Tablets already talking to this computer show its new name at once; a channel proven later
  // hears it with its first frame.
  std::vector<std::shared_ptr<Channel>> proven;
  {
    // The channels are only collected under the link lock and sent to after it is released; the
    // shared pointers keep them alive until then.
    std::lock_guard lock(host.link_mutex);
    for (const auto& [cid, channel] : host.link.channels) {
      if (channel->proven.load()) {
        proven.push_back(channel);
      }
    }
  }
  const json::object told = host_info_message(host);
  for (const auto& channel : proven) {
    send_on_channel(host, *channel, told);
  }
  return true;
}

// The order matters: the record is removed and saved first, so a handshake arriving meanwhile
// finds no paired screen, and only then are the open channels told and closed. An unknown id
// returns false before anything is saved or sent.
bool revoke_screen(RemoteHost& host, std::string_view id, std::optional<std::string> remover) {
  std::optional<Screen> removed;
  {
    std::lock_guard lock(host.state_mutex);
    auto& screens = host.state.screens;
    auto found =
        std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == id; });
    if (found == screens.end()) {
      return false;
    }
    removed = std::move(*found);
    screens.erase(found);
  }
  save_host_state(host);
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(host.link_mutex);
    for (const auto& [cid, channel] : host.link.channels) {
      if (channel->device == id) {
        channels.push_back(channel);
      }
    }
  }
  // Without a remover it was done at the computer; a remover equal to `id` is the tablet removing
  // itself, and any other id is another screen.
  const char* by = !remover ? "computer" : *remover == id ? "self" : "screen";
  for (const auto& channel : channels) {
    // Has to go out before the channels are closed below, since closing drops the keys it is
    // sealed with.
    send_on_channel(host, *channel, json::object{{"t", "revoked"}, {"by", by}});
  }
  {
    std::lock_guard lock(host.link_mutex);
    for (const auto& channel : channels) {
      send_to_relay_locked(
          host.link,
          json::object{{"op", "kick"}, {"cid", channel->cid}, {"reason", screen_removed_text}});
      close_channel_locked(host, host.link, channel->cid, "revoked");
    }
  }
  // Copied now, because the next line moves the record into the event and the push still needs the
  // id.
  const std::string removed_id = removed->id;
  publish(host, ScreenRemoved{std::move(*removed), std::move(remover)});
  if (host.config.push_screen_changes) {
    spawn_push(host, "remote.revoked", removed_id, PushTarget::all);
  }
  return true;
}

// The flags are set before the wake, so the link finds them when it resumes. The link is awaited
// before the tasks, as frames it receives can still start new ones. The shared pointer held by the
// coroutine keeps the host alive until both are done.
asio::awaitable<void> shut_down_host(std::shared_ptr<RemoteHost> host) {
  stop_host(*host);
  {
    std::lock_guard lock(host->link_mutex);
    host->link.shut_down = true;
  }
  host->closing.set(true);
  host->wake->signal();
  co_await host->link_ended.wait_until([](bool ended) { return ended; });
  co_await host->tasks->none_left();
}

void spawn_host_task(RemoteHost& host, asio::awaitable<void> body) {
  // Counted before the task is spawned, so `none_left` cannot see zero between this call and the
  // task's first step.
  HostTasks::Running running(host.tasks);
  // The lambda captures nothing and takes both values as parameters: they live in the coroutine's
  // frame, while captures would die with the lambda object. The count drops when that frame is
  // destroyed, also after an exception.
  base::spawn_detached(
      host.executor,
      [](HostTasks::Running counted, asio::awaitable<void> task) -> asio::awaitable<void> {
        (void)counted;
        co_await std::move(task);
      }(std::move(running), std::move(body)));
}

// Takes the locks one after another, never together, so the parts can stem from slightly different
// moments.
HostSnapshot remote_host_snapshot(RemoteHost& host) {
  HostSnapshot snapshot;
  {
    std::lock_guard lock(host.link_mutex);
    snapshot.ready = host.link.ready;
    snapshot.last_failure = host.link.last_failure;
    for (const auto& pairing : host.link.pending) {
      // A pairing that has no code yet has nothing to show and is left out.
      if (pairing.code) {
        snapshot.pairings.push_back(
            PairingView{pairing.id, pairing.device, pairing.name, pairing.platform, *pairing.code,
                        remote::key_fingerprint_text(pairing.tablet_key),
                        remote::key_fingerprint_digits(pairing.tablet_key), pairing.created});
      }
    }
  }
  snapshot.online = online_screens(host);
  {
    std::lock_guard lock(host.state_mutex);
    snapshot.enabled = !host.state.disabled;
    snapshot.screens = host.state.screens;
    // A registration whose id is still empty is shown as having none.
    if (host.state.registration && !host.state.registration->host_id.empty()) {
      snapshot.host_id = host.state.registration->host_id;
    }
  }
  {
    std::lock_guard lock(host.name_mutex);
    snapshot.name = host.name;
  }
  snapshot.relay = host.config.relay;
  snapshot.product = host.config.product;
  snapshot.fingerprint = remote::key_fingerprint_text(host.key.public_key);
  snapshot.fingerprint_digits = remote::key_fingerprint_digits(host.key.public_key);
  return snapshot;
}

} // namespace lanternix::core
