/*
 * Carries a tablet's pairing request from its first message to its end. on_pair checks the key,
 * queues a PendingPairing with an expiry timer and sends the commitment; on_pair_nonce adds the
 * tablet's nonce, derives the code and announces the request; answer_pairing turns it into a
 * stored Screen or refuses it. The queue, host.link.pending, is guarded by link_mutex, and taking
 * an entry out gives the taker the duty to tell the relay, the log and the listeners. The stored
 * screens are guarded by state_mutex, which is taken here separately from link_mutex.
 */
#include "core/remote/pairing.hpp"

#include "base/async/task.hpp"
#include "base/utf8.hpp"
#include "core/remote/host.hpp"
#include "core/remote/relay_messages.hpp"
#include "core/remote/relay_push.hpp"
#include "core/remote/screen_views.hpp"
#include "engines/sql/chars.hpp"
#include "remote/b64url.hpp"
#include "remote/fingerprint.hpp"
#include "seal/primitives.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <vector>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t name_limit = 60;
constexpr std::size_t platform_limit = 20;
constexpr std::string_view already_paired_reason =
    "This tablet is already paired with this computer: remove it there to pair it again.";
constexpr std::string_view already_paired_outcome = "already paired";

// The name or platform the tablet gave: trimmed and cut; `absent` for a missing or null member.
std::string given_text(const json::object& message, std::string_view key, std::size_t limit,
                       std::string_view absent) {
  const json::value* value = message.if_contains(key);
  if (value == nullptr || value->is_null()) {
    return std::string(absent);
  }
  // Trimming comes before cutting, so white space around a name uses up none of its limit. A name
  // of white space alone becomes empty, not `absent`.
  return std::string(
      base::first_chars(engines::trim_white_space(*member_text(message, key)), limit));
}

json::object denied_message(std::uint32_t cid, std::string_view reason) {
  return json::object{{"op", "pair-denied"}, {"cid", cid}, {"reason", reason}};
}

void send_denied(RemoteHost& host, std::uint32_t cid, std::string_view reason) {
  send_to_relay(host, denied_message(cid, reason));
}

// Gives none for missing text, text that does not decode and any length other than N, so the copy
// below fills `out` exactly.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> fixed_bytes(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto bytes = remote::b64url_decode(*text);
  if (!bytes || bytes->size() != N) {
    return std::nullopt;
  }
  std::array<unsigned char, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string new_pairing_id() {
  // Nine bytes are 72 bits, which base64url writes as 12 characters with no padding.
  std::array<unsigned char, 9> drawn{};
  seal::detail::random_fill(drawn);
  return remote::b64url(drawn);
}

PairingView view_of(const PendingPairing& pairing) {
  return PairingView{pairing.id,
                     pairing.device,
                     pairing.name,
                     pairing.platform,
                     pairing.code.value_or(""),
                     remote::key_fingerprint_text(pairing.tablet_key),
                     remote::key_fingerprint_digits(pairing.tablet_key),
                     pairing.created};
}

// Takes the pending pairing out of the list; none when another path ended it first.
std::optional<PendingPairing> take_pending(RemoteHost& host, std::string_view id, bool needs_code) {
  // Finding and erasing happen under one hold of the lock, so of two callers with the same id one
  // gets the pairing and the other gets none. With `needs_code` a pairing still waiting for its
  // nonce is passed over and stays in the list.
  std::lock_guard lock(host.link_mutex);
  auto& pending = host.link.pending;
  auto found = std::find_if(pending.begin(), pending.end(), [&](const PendingPairing& p) {
    return p.id == id && (!needs_code || p.code.has_value());
  });
  if (found == pending.end()) {
    return std::nullopt;
  }
  PendingPairing taken = std::move(*found);
  pending.erase(found);
  return taken;
}

// Takes out every pending pairing under `device`.
std::vector<PendingPairing> take_pending_of(RemoteHost& host, std::string_view device) {
  std::lock_guard lock(host.link_mutex);
  auto& pending = host.link.pending;
  // The pairings of other devices move to the front in their old order; those of `device` form the
  // tail, which is moved out and then erased.
  const auto others = std::stable_partition(
      pending.begin(), pending.end(), [&](const PendingPairing& p) { return p.device != device; });
  std::vector<PendingPairing> taken(std::make_move_iterator(others),
                                    std::make_move_iterator(pending.end()));
  pending.erase(others, pending.end());
  return taken;
}

// The caller has already taken `pairing` out of the list, so this only reports its end to the
// tablet, the log and the listeners.
void refuse_as_already_paired(RemoteHost& host, const PendingPairing& pairing) {
  send_denied(host, pairing.cid, already_paired_reason);
  finish_log_entry(host, pairing.log_id, already_paired_outcome, false);
  publish(host, PairingResolved{pairing.id, pairing.device, "denied"});
}

// Waits on a weak pointer, so a pending timer does not keep the host alive for the whole period.
asio::awaitable<void> expire_pairing(std::weak_ptr<RemoteHost> weak, std::string id,
                                     std::chrono::seconds after) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  base::WatchCell<bool> closing(false);
  // The strong pointer lives only inside this statement; the wait below runs without it.
  if (auto host = weak.lock()) {
    closing = host->closing;
  } else {
    co_return;
  }
  auto first = co_await (timer.async_wait(asio::use_awaitable) ||
                         closing.wait_until([](bool ending) { return ending; }));
  auto host = weak.lock();
  // Index 0 is the timer and index 1 the host closing, in the order of the operands above. On
  // closing, the pairing is left in the list and nothing is sent.
  if (first.index() == 1 || !host) {
    co_return;
  }
  // None means the pairing was answered or cancelled in the meantime, and then the expiry stays
  // silent. Passing false lets a pairing that never got its nonce expire as well.
  if (auto pairing = take_pending(*host, id, false)) {
    send_denied(*host, pairing->cid, "The pairing request timed out.");
    finish_log_entry(*host, pairing->log_id, "expired", true);
    publish(*host, PairingResolved{pairing->id, pairing->device, "expired"});
  }
}

// "pair-ok" with the proof that this host, the holder of the key the tablet checked the
// commitment of, allowed this very exchange: the relay passes the message but cannot make one.
// A tablet that predates the proof reads the message as before and passes the member over.
json::object pair_ok_message(RemoteHost& host, const PendingPairing& pairing) {
  json::object message{{"op", "pair-ok"}, {"cid", pairing.cid}};
  // The transcript holds both keys, both nonces and the code, so a proof made for one exchange
  // does not fit another. The only caller has taken a pairing with its code set, so the fallback
  // is not reached.
  const remote::PairingTranscript transcript{pairing.tablet_key, host.key.public_key,
                                             pairing.tablet_nonce, pairing.host_nonce,
                                             pairing.code.value_or("")};
  // If no proof can be made, the message still goes out, without the member.
  if (auto proof = remote::pairing_proof(host.key.secret, pairing.tablet_key, transcript)) {
    message["proof"] = remote::b64url(*proof);
  }
  return message;
}

} // namespace

void on_pair(RemoteHost& host, std::uint32_t cid, const json::object& message) {
  auto key_bytes = remote::b64url_decode(member_text(message, "pk").value_or("="));
  // A decoding failure is carried on as the error of the same expected type, so unreadable text
  // and an unacceptable key meet in the one refusal below.
  auto tablet_key =
      key_bytes
          ? remote::parse_public_key(*key_bytes)
          : std::expected<remote::PublicKeyBytes, std::string>(std::unexpected(key_bytes.error()));
  // Refused before anything is queued or logged.
  if (!tablet_key) {
    return send_denied(host, cid, "Bad device key.");
  }
  PendingPairing pairing;
  pairing.device = member_text(message, "device").value_or("");
  pairing.name = given_text(message, "name", name_limit, "A screen");
  pairing.platform = given_text(message, "platform", platform_limit, "");
  pairing.tablet_key = *tablet_key;
  pairing.cid = cid;
  // The relay names the device: under a paired tablet's id it would take that tablet's place.
  const bool paired = find_screen(host, pairing.device).has_value();
  {
    // A first look before the commitment is computed outside the lock: a channel already gone gets
    // no reply, and a full queue is refused without a log entry.
    std::lock_guard lock(host.link_mutex);
    if (!host.link.channels.contains(cid)) {
      return;
    }
    if (host.link.pending.size() >= host.config.max_pending_pairings) {
      send_to_relay_locked(host.link,
                           denied_message(cid, "Too many pairing requests. Try again later."));
      return;
    }
  }
  seal::detail::random_fill(pairing.host_nonce);
  const auto commitment =
      remote::pairing_commitment(host.key.public_key, pairing.tablet_key, pairing.host_nonce);
  {
    // The lock was released in between, so the channel is looked up again before it is used.
    std::lock_guard lock(host.link_mutex);
    auto channel = host.link.channels.find(cid);
    if (channel == host.link.channels.end()) {
      return;
    }
    pairing.log_id =
        log_append(host, "pairing", pairing.device, pairing.name, channel->second->info);
    // The channel keeps the log id too, also for a request refused just below.
    channel->second->pairing_log_ids.push_back(pairing.log_id);
    // `paired` was read before this lock was taken. A tablet stored under the same id since then
    // is caught by answer_pairing, which checks again under state_mutex.
    if (paired) {
      finish_log_entry(host, pairing.log_id, already_paired_outcome, false);
      send_to_relay_locked(host.link, denied_message(cid, already_paired_reason));
      return;
    }
    pairing.id = new_pairing_id();
    pairing.created = now_ms();
    // Started before the entry is in the list, which is sound because link_mutex is held: the
    // expiry needs the same lock to look for the pairing, so it cannot look before the push below.
    base::spawn_detached(host.executor,
                         expire_pairing(host.self, pairing.id, host.config.pairing_ttl));
    host.link.pending.push_back(pairing);
    // The host's nonce itself is not sent here, only the commitment to it; on_pair_nonce reveals
    // it once the tablet's nonce is fixed.
    send_to_relay_locked(host.link, json::object{{"op", "pair-commit"},
                                                 {"cid", cid},
                                                 {"pk", remote::b64url(host.key.public_key)},
                                                 {"commit", remote::b64url(commitment)}});
  }
}

void on_pair_nonce(RemoteHost& host, std::uint32_t cid, const json::object& message) {
  std::optional<PairingView> view;
  {
    std::lock_guard lock(host.link_mutex);
    auto& pending = host.link.pending;
    // Only a pairing without a code matches, so a second "pair-nonce" finds nothing and is
    // ignored. Without that test a tablet could change its nonce after seeing the host's, and with
    // it the code already on show.
    auto found = std::find_if(pending.begin(), pending.end(),
                              [cid](const PendingPairing& p) { return p.cid == cid && !p.code; });
    if (found == pending.end()) {
      return;
    }
    auto nonce = fixed_bytes<remote::pairing_nonce_size>(member_text(message, "n"));
    if (!nonce) {
      // Copied before the erase, which leaves `found` invalid. No PairingResolved follows, because
      // the request has not been announced yet.
      const std::uint64_t log_id = found->log_id;
      pending.erase(found);
      send_to_relay_locked(
          host.link,
          json::object{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad pairing message."}});
      finish_log_entry(host, log_id, "cancelled", false);
      return;
    }
    found->tablet_nonce = *nonce;
    // Setting the code also marks the pairing as one that may be allowed, since take_pending tests
    // for it.
    found->code =
        remote::pairing_code(found->tablet_key, host.key.public_key, *nonce, found->host_nonce);
    send_to_relay_locked(host.link, json::object{{"op", "pair-reveal"},
                                                 {"cid", cid},
                                                 {"n", remote::b64url(found->host_nonce)}});
    // Made under the lock, because another thread may erase the entry as soon as it is released.
    // The listeners below are called without the lock, so one that answers at once can take it in
    // answer_pairing.
    view = view_of(*found);
  }
  publish(host, PairingRequested{*view});
  if (host.config.on_pairing) {
    host.config.on_pairing(*view);
  }
}

PairingAnswer answer_pairing(RemoteHost& host, std::string_view id, bool allow) {
  // From here this call alone ends the pairing; the expiry timer will find nothing under its id.
  auto pairing = take_pending(host, id, allow);
  if (!pairing) {
    return PairingAnswer::ended;
  }
  if (!allow) {
    send_denied(host, pairing->cid, "Not allowed on the computer.");
    finish_log_entry(host, pairing->log_id, "denied", false);
    publish(host, PairingResolved{pairing->id, pairing->device, "denied"});
    return PairingAnswer::answered;
  }
  Screen screen;
  screen.id = pairing->device;
  // Covers a name that was empty after trimming; given_text has already replaced a missing or null
  // one.
  screen.name = pairing->name.empty() ? "A screen" : pairing->name;
  screen.platform = pairing->platform;
  screen.pub = remote::b64url(pairing->tablet_key);
  screen.paired_at = now_ms();
  bool paired = false;
  {
    // A tablet paired under the same id meanwhile keeps its place: this one is refused.
    std::lock_guard lock(host.state_mutex);
    auto& screens = host.state.screens;
    // Check and insertion share one hold of state_mutex, so when two requests for one id are
    // allowed at the same moment, the second sees the screen of the first.
    if (std::any_of(screens.begin(), screens.end(),
                    [&](const Screen& s) { return s.id == screen.id; })) {
      paired = true;
    } else {
      screens.push_back(screen);
    }
  }
  if (paired) {
    refuse_as_already_paired(host, *pairing);
    return PairingAnswer::already_paired;
  }
  // Comes before "pair-ok", so the tablet is told of the pairing only after the save has been
  // called.
  save_host_state(host);
  send_to_relay(host, pair_ok_message(host, *pairing));
  finish_log_entry(host, pairing->log_id, "allowed", false);
  publish(host, PairingResolved{pairing->id, pairing->device, "allowed"});
  publish(host, ScreenPaired{screen});
  // Other requests under the same id would take this tablet's place: they end here.
  for (const PendingPairing& other : take_pending_of(host, screen.id)) {
    refuse_as_already_paired(host, other);
  }
  if (host.config.push_screen_changes) {
    spawn_push(host, "remote.paired", screen.id, PushTarget::except, screen.id);
  }
  return PairingAnswer::answered;
}

} // namespace lanternix::core
