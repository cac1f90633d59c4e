/*
 * Keeps this host connected to its relay: run_relay_link loops over attempts, each of which
 * obtains a ticket and a registration, opens the socket and stays in it until the session ends.
 * Taking over the link raises link.generation, and a session that finds another number there
 * leaves the link's state alone. The result of an attempt decides what is published and how long
 * the loop waits. During a session, a pause or the wait between attempts only a weak pointer to
 * the host is held, so the link does not keep it alive.
 */
#include "core/remote/relay_link.hpp"

#include "base/base64.hpp"
#include "base/web_address.hpp"
#include "cloud/client.hpp"
#include "core/remote/channel_frames.hpp"
#include "core/remote/host.hpp"
#include "core/remote/relay_messages.hpp"
#include "remote/b64url.hpp"
#include "seal/keys.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// Attempts that fail in a row wait 1, 2, 4, 8 and 16 seconds, then 30 each time, since 32 is cut
// to the longest.
constexpr std::int64_t first_backoff_ms = 1000;
constexpr std::int64_t longest_backoff_ms = 30000;
constexpr std::int64_t signed_out_wait_ms = 30000;
constexpr auto ping_period = std::chrono::seconds(30);
constexpr auto relay_request_limit = std::chrono::seconds(20);
// Compared with the raw text, so it matches only when "op" is the first member and is written
// without spaces.
constexpr std::string_view ready_prefix = R"({"op":"ready")";

std::string unreachable(std::string_view why) {
  return fmt::format("The relay cannot be reached ({}).", why);
}

// How one attempt ended before or after its session.
struct AttemptEnd {
  std::optional<std::string> failure; // published as the link's status
  bool signed_out = false;            // no ticket: nothing published, the long wait
  // Makes the loop start its waits again from the shortest.
  bool ready_seen = false;
  bool retry_now = false;   // stopped while connecting: back to the top at once
  bool session_ran = false; // its end is recorded and published already
};

const cloud::CloudClient& relay_client() {
  static const cloud::CloudClient client(
      cloud::ClientSettings{relay_request_limit, cloud::cloud_user_agent(), 16u << 20});
  return client;
}

// A plain-HTTP relay carries the ticket and the host secret in clear: only to this computer, and
// only in a development run.
bool relay_address_allowed(const RemoteHost& host, std::string_view relay) {
  return relay.starts_with("https://") ||
         (host.config.development && base::plain_http_allowed(relay));
}

// Sent once when registering and then as a header on each connection made with that registration.
std::string new_secret() {
  const seal::SecretKey drawn = seal::SecretKey::random();
  return remote::b64url(drawn.view());
}

// An "error" string in the body is used as it is; otherwise the status stands in, such as "502".
std::string error_of_answer(std::uint16_t status, const json::value& body) {
  const json::object* object = body.if_object();
  const json::value* error = object ? object->if_contains("error") : nullptr;
  if (error && error->is_string()) {
    return std::string(error->get_string());
  }
  return std::to_string(status);
}

// A usable registration: the stored one when it fits the relay and the owner, else a new one.
asio::awaitable<std::expected<Registration, std::string>>
registration_for(std::shared_ptr<RemoteHost> host, const std::string& ticket,
                 const std::string& owner) {
  const std::string relay = host->config.relay;
  {
    // The braces release the lock before the request below is awaited: a coroutine may resume on
    // another thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(host->state_mutex);
    const auto& stored = host->state.registration;
    // An empty host_id is what record_session_end leaves behind to ask for a new registration.
    if (stored && stored->relay == relay && stored->owner == owner && !stored->host_id.empty()) {
      co_return *stored;
    }
  }
  Registration made{relay, "", new_secret(), owner};
  cloud::HttpRequest request{
      "POST", relay + "/hosts", ticket,
      json::value{{"pk", remote::b64url(host->key.public_key)}, {"secret", made.secret}}};
  auto reply = co_await relay_client().send(std::move(request));
  if (!reply) {
    co_return std::unexpected(unreachable(reply.error().description));
  }
  const json::object* body = reply->body.if_object();
  const json::value* host_id = body ? body->if_contains("hostId") : nullptr;
  // A success status is not enough: without a non-empty "hostId" there would be no address to
  // connect to, so nothing is stored.
  if (reply->status < 200 || reply->status > 299 || host_id == nullptr || !host_id->is_string() ||
      host_id->get_string().empty()) {
    co_return std::unexpected(fmt::format("The relay did not register this computer ({}).",
                                          error_of_answer(reply->status, reply->body)));
  }
  made.host_id = std::string(host_id->get_string());
  {
    std::lock_guard lock(host->state_mutex);
    auto& state = host->state;
    // The paired tablets belonged to another account.
    if (state.registration && state.registration->owner != owner) {
      state.screens.clear();
      state.seen.clear();
    }
    state.registration = made;
  }
  save_host_state(*host);
  co_return made;
}

// The pings of one session, every 30 s from its start, until the session ends.
asio::awaitable<void> ping_while(std::weak_ptr<RemoteHost> weak,
                                 std::shared_ptr<WakeSignal> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // The host is held only while the ping is sent. If it is gone the loop sends nothing and goes
    // on until `ended` is signalled.
    if (auto host = weak.lock()) {
      send_to_relay(*host, json::object{{"op", "ping"}});
    }
    timer.expires_after(ping_period);
    auto first = co_await (timer.async_wait(asio::use_awaitable) || ended->wait());
    // Index 1 is `ended`; index 0 is the timer, which leads to the next ping.
    if (first.index() == 1) {
      co_return;
    }
  }
}

struct SessionEnd {
  // The codes follow the WebSocket standard: 1006 is an end without a close frame, 1005 a close
  // frame without a code, 1001 going away and 1000 a normal end.
  std::uint16_t code = 1006;
  std::string reason;
  bool ready_seen = false;
};

// Reads the socket until it ends, a stop or a newer link takes over, or the host goes.
asio::awaitable<SessionEnd> run_session(std::weak_ptr<RemoteHost> weak,
                                        remote::WsReceiver& incoming, std::uint64_t own) {
  SessionEnd end;
  while (true) {
    auto item = co_await incoming.next();
    // Locked anew for each item and released before the next wait, so an idle socket does not hold
    // the host.
    auto host = weak.lock();
    if (!host) {
      end.code = 1001;
      co_return end;
    }
    {
      std::lock_guard lock(host->link_mutex);
      // Checked before the item is used, so whatever arrives after a takeover is dropped unread.
      if (host->link.generation != own) {
        end.code = 1000;
        co_return end;
      }
    }
    if (!item) {
      end.code = 1006;
      co_return end;
    }
    if (auto* text = std::get_if<remote::WsText>(&*item)) {
      // Once seen it stays true, whatever messages follow.
      end.ready_seen = end.ready_seen || text->text.starts_with(ready_prefix);
      handle_relay_message(*host, text->text);
    } else if (auto* binary = std::get_if<remote::WsBinary>(&*item)) {
      receive_frame(*host, binary->bytes);
    } else if (auto* close = std::get_if<remote::WsClose>(&*item)) {
      end.code = close->code.value_or(1005);
      end.reason = close->reason;
      co_return end;
    }
  }
}

// Records a session's end when it is still the link's own; answers the failure published.
std::optional<std::string> record_session_end(RemoteHost& host, std::uint64_t own,
                                              const SessionEnd& end) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(host.link_mutex);
    auto& link = host.link;
    // The link now belongs to whoever raised the number; resetting it here would cut off the newer
    // connection.
    if (link.generation != own) {
      return std::nullopt;
    }
    link.relay.reset();
    link.ready = false;
    sweep_link_locked(host, link, "relay lost");
    // Code 1000 is no failure, so the status published below is empty. Otherwise the relay's
    // reason is shown, or, without one, a text such as "disconnected (1006)".
    if (end.code != 1000) {
      failure = end.reason.empty() ? fmt::format("disconnected ({})", end.code) : end.reason;
    }
    link.last_failure = failure;
  }
  // After these two codes the stored host id is dropped, so the next attempt registers again. The
  // rest of the registration stays, and its owner is what lets registration_for keep the paired
  // tablets.
  if (end.code == 4403 || end.code == 4404) {
    {
      std::lock_guard lock(host.state_mutex);
      if (host.state.registration) {
        host.state.registration->host_id.clear();
      }
    }
    save_host_state(host);
  }
  publish(host, RelayStatus{failure});
  return failure;
}

// One attempt: ticket, owner, registration, connect, take over and the session.
asio::awaitable<AttemptEnd> attempt(std::weak_ptr<RemoteHost> weak) {
  AttemptEnd outcome;
  auto host = weak.lock();
  if (!host) {
    co_return outcome;
  }
  TicketAnswer answer = co_await host->config.relay_ticket();
  if (answer.failure) {
    outcome.failure = *answer.failure;
    co_return outcome;
  }
  if (!answer.ticket) {
    outcome.signed_out = true;
    co_return outcome;
  }
  auto owner = ticket_owner(*answer.ticket);
  if (!owner) {
    outcome.failure = owner.error();
    co_return outcome;
  }
  // Checked before registration_for, the first step here that sends the ticket to the relay.
  if (!relay_address_allowed(*host, host->config.relay)) {
    outcome.failure = unreachable("plain HTTP is only for this computer in a development run");
    co_return outcome;
  }
  auto registration = co_await registration_for(host, *answer.ticket, *owner);
  if (!registration) {
    outcome.failure = registration.error();
    co_return outcome;
  }
  remote::WsOptions options;
  options.headers = {{"X-Remote-Host-Secret", registration->secret}};
  options.subprotocols = {host->config.product + ".v1", "ticket." + *answer.ticket};
  options.allow_plain_loopback = host->config.development;
  auto connected = co_await remote::ws_connect(
      host_socket_url(registration->relay, registration->host_id), std::move(options));
  if (!connected) {
    outcome.failure = unreachable(connected.error());
    co_return outcome;
  }
  std::uint64_t own = 0;
  {
    // The pause test and the takeover share one hold of link_mutex, so a stop cannot slip in
    // between them unseen. state_mutex is taken inside it; code that took the two in the opposite
    // order could deadlock with this.
    std::lock_guard lock(host->link_mutex);
    bool paused = host->link.stopping;
    if (!paused) {
      std::lock_guard state_lock(host->state_mutex);
      paused = host->state.disabled;
    }
    if (paused) {
      (void)connected->outgoing.send(remote::WsClose{1000, "stopping"});
      outcome.retry_now = true;
    } else {
      // The new number ends the claim of any earlier session, and `own` is what this one compares
      // with from now on.
      own = ++host->link.generation;
      host->link.relay = connected->outgoing;
    }
  }
  // Kept apart because `connected` is destroyed first, and only then are its tasks awaited.
  auto tasks = connected->tasks;
  if (outcome.retry_now) {
    { auto dropped = std::move(*connected); }
    co_await tasks->finished();
    co_return outcome;
  }
  { remote::WsSender dropped = std::move(connected->outgoing); }
  // Shared with the detached ping coroutine, which may still be running when this one has
  // returned.
  auto ended = std::make_shared<WakeSignal>();
  asio::co_spawn(co_await asio::this_coro::executor, ping_while(weak, ended), asio::detached);
  // Let go before the session, which may last very long; with it held, run_session could never see
  // the host go.
  host.reset();
  SessionEnd end = co_await run_session(weak, connected->incoming, own);
  ended->signal();
  if (auto still = weak.lock()) {
    outcome.failure = record_session_end(*still, own, end);
  }
  outcome.session_ran = true;
  outcome.ready_seen = end.ready_seen;
  { auto dropped = std::move(*connected); }
  // The socket is closed before the next attempt, so a stopping core leaves none behind.
  tasks->abort();
  co_await tasks->finished();
  co_return outcome;
}

} // namespace

// Takes the second dot-separated part of the ticket, decodes it as base64url JSON and returns its
// "sub" string: a part that decodes to {"sub":"u1"} gives "u1". Each failure gives the same text.
std::expected<std::string, std::string> ticket_owner(std::string_view ticket) {
  const std::string whose = "The ticket does not say whose it is.";
  const auto first = ticket.find('.');
  if (first == std::string_view::npos) {
    return std::unexpected(whose);
  }
  std::string_view payload = ticket.substr(first + 1);
  // Without a second dot, find gives npos and min cuts it to the size, so the rest of the ticket
  // is the payload.
  payload = payload.substr(0, std::min(payload.find('.'), payload.size()));
  // Padding is refused here, whatever the decoder would accept.
  if (payload.find('=') != std::string_view::npos) {
    return std::unexpected(whose);
  }
  auto bytes = base::base64url_decode(payload);
  if (!bytes) {
    return std::unexpected(whose);
  }
  boost::system::error_code error;
  // This overload reports bad JSON through `error` and does not throw for it; the object pointer
  // below is then null.
  json::value parsed = json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), error);
  const json::object* object = error ? nullptr : parsed.if_object();
  const json::value* sub = object ? object->if_contains("sub") : nullptr;
  if (sub == nullptr || !sub->is_string()) {
    return std::unexpected(whose);
  }
  return std::string(sub->get_string());
}

std::string host_socket_url(std::string_view relay, std::string_view host_id) {
  std::string base(relay);
  if (base.starts_with("http")) {
    base.replace(0, 4, "ws");
  }
  return fmt::format("{}/hosts/{}/connect?role=host", base, host_id);
}

asio::awaitable<void> run_relay_link(std::weak_ptr<RemoteHost> weak) {
  std::int64_t backoff = first_backoff_ms;
  while (true) {
    // Both are copied out of the host so that the waits below can run after it is released.
    std::shared_ptr<WakeSignal> wake;
    std::function<asio::awaitable<void>(milliseconds)> wait;
    {
      auto host = weak.lock();
      if (!host) {
        co_return;
      }
      bool paused = false;
      {
        std::lock_guard lock(host->link_mutex);
        // shut_down ends the loop for good, while stopping or disabled only pauses it.
        if (host->link.shut_down) {
          co_return;
        }
        paused = host->link.stopping;
      }
      if (!paused) {
        std::lock_guard lock(host->state_mutex);
        paused = host->state.disabled;
      }
      wake = host->wake;
      wait = host->config.link_wait;
      if (paused) {
        host.reset();
        // A pause has no time limit. After the wake the loop starts over and reads all the flags
        // again.
        co_await wake->wait();
        continue;
      }
    }
    AttemptEnd end = co_await attempt(weak);
    // The top of the loop sees the pause and waits there, with no backoff used up.
    if (end.retry_now) {
      continue;
    }
    std::int64_t wait_ms = backoff;
    if (auto host = weak.lock()) {
      if (end.signed_out) {
        std::lock_guard lock(host->link_mutex);
        // Being signed out is not a failure, so an older one is cleared; the wait is fixed and
        // does not depend on the backoff.
        host->link.last_failure.reset();
        wait_ms = signed_out_wait_ms;
      } else if (end.failure && !end.session_ran) {
        {
          std::lock_guard lock(host->link_mutex);
          host->link.last_failure = end.failure;
        }
        publish(*host, RelayStatus{end.failure});
      }
    }
    // A session that became ready proves the relay works: the next attempt comes after 1 second,
    // and if that one fails the wait after it is 2 seconds.
    if (end.ready_seen) {
      backoff = first_backoff_ms;
      wait_ms = first_backoff_ms;
    }
    (void)co_await (wait(milliseconds(wait_ms)) || wake->wait());
    // Doubles also when a wake cut the wait short, so repeated wakes do not hold the backoff down.
    backoff = std::min(2 * backoff, longest_backoff_ms);
  }
}

} // namespace lanternix::core
