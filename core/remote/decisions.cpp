/*
 * Checks a tablet's signed decision in two steps: first the signature and the expected values,
 * then whether its nonce is new. A request that comes from the signing screen itself is checked
 * through its channel's host, or through the channel's own copies once that host is gone; any
 * other goes to the running host. The nonce is looked up and recorded under one lock, so two
 * requests with the same token cannot both pass. A token that fails the first step leaves no trace
 * in the lists.
 */
#include "core/remote/decisions.hpp"

#include "core/core.hpp"
#include "core/remote/host.hpp"
#include "core/remote/tablets.hpp"
#include "remote/b64url.hpp"

#include <algorithm>
#include <mutex>

namespace lanternix::core {

namespace {

using Checked = std::expected<remote::Decision, remote::DecisionError>;

// An absent `kind` or `id` leaves that expectation unset. The window of 600000 ms is ten minutes
// and the skew of 60000 ms is one minute, both measured against the clock at the moment of the
// call.
remote::DecisionExpect expectations(std::string product, std::string host, std::string_view screen,
                                    std::optional<std::string_view> kind,
                                    std::optional<std::string_view> id) {
  remote::DecisionExpect expect;
  expect.product = std::move(product);
  expect.host = std::move(host);
  expect.screen = std::string(screen);
  if (kind) {
    expect.kind = std::string(*kind);
  }
  if (id) {
    expect.id = std::string(*id);
  }
  expect.now = now_ms();
  expect.longest_lifetime = decision_window_ms;
  expect.skew = decision_skew_ms;
  return expect;
}

// The pinned key's bytes; none when the screen has none or its text does not decode.
std::optional<remote::Bytes> signing_key_of(const Screen& screen) {
  if (!screen.signing_key) {
    return std::nullopt;
  }
  auto bytes = remote::b64url_decode(*screen.signing_key);
  return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// The check against the copies the request's channel carries, for a host that is gone.
Checked verify_on_channel(const TabletCaller& caller, std::string_view token, std::string_view kind,
                          std::string_view id) {
  if (!caller.channel) {
    return std::unexpected(remote::DecisionError::unknown_screen);
  }
  auto key = signing_key_of(caller.screen);
  if (!key) {
    return std::unexpected(remote::DecisionError::no_signing_key);
  }
  ChannelDecisions& channel = caller.channel->decisions;
  auto decision = remote::verify_decision(
      token, *key, expectations(channel.product, channel.host_id, caller.screen.id, kind, id));
  if (!decision) {
    return decision;
  }
  // The lock is taken only after the signature check and covers both the lookup and the recording.
  // The plain nonce is enough as a key here, since this list belongs to one channel.
  std::lock_guard lock(channel.mutex);
  if (!use_decision_key(channel.used, decision->nonce, decision->expires_at, now_ms(),
                        channel_nonce_capacity)) {
    return std::unexpected(remote::DecisionError::replayed);
  }
  return decision;
}

// Adapts `check_tablet_decision` to the approvals' interface: the answering screen is also the
// screen whose signature is expected.
class TabletDecisionVerifier final : public DecisionVerifier {
public:
  explicit TabletDecisionVerifier(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  std::expected<VerifiedDecision, std::string> verify_decision(const ScreenContext& screen,
                                                               std::string_view token,
                                                               std::string_view kind,
                                                               std::string_view id) const override {
    // The locked pointer keeps the core alive for the whole check; once the core is gone, the
    // answer is the same "remote_off" as with no host running.
    auto core = core_.lock();
    if (!core) {
      return std::unexpected(std::string("remote_off"));
    }
    auto decision = check_tablet_decision(*core, screen, screen.screen, token, kind, id);
    if (!decision) {
      return std::unexpected(std::move(decision.error()));
    }
    return VerifiedDecision{std::move(decision->decision), std::move(decision->extra)};
  }

private:
  std::weak_ptr<Core> core_;
};

} // namespace

// An entry goes when its expiry is at or before `now`: at 1000, one with 1000 is dropped and one
// with 1001 stays. The order is that of recording, not of expiry, so with a capacity of 3 and
// three live entries a fourth pushes out the one recorded first. A replay returns before anything
// is added.
bool use_decision_key(std::vector<Seen>& seen, std::string key, std::int64_t expires_at,
                      std::int64_t now, std::size_t capacity) {
  std::erase_if(seen, [now](const Seen& entry) { return entry.exp <= now; });
  if (std::any_of(seen.begin(), seen.end(), [&](const Seen& entry) { return entry.key == key; })) {
    return false;
  }
  seen.push_back(Seen{std::move(key), expires_at});
  if (seen.size() > capacity) {
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - capacity));
  }
  return true;
}

// Works on copies of the screen and the host id, so the signature check runs without the state
// lock. The lock is taken a second time only to use up the nonce.
Checked verify_screen_decision(RemoteHost& host, std::string_view screen_id, std::string_view token,
                               std::optional<std::string_view> kind,
                               std::optional<std::string_view> id) {
  std::optional<Screen> screen;
  std::string host_id;
  {
    std::lock_guard lock(host.state_mutex);
    auto found = std::find_if(host.state.screens.begin(), host.state.screens.end(),
                              [&](const Screen& each) { return each.id == screen_id; });
    if (found != host.state.screens.end()) {
      screen = *found;
    }
    if (host.state.registration) {
      host_id = host.state.registration->host_id;
    }
  }
  if (!screen) {
    return std::unexpected(remote::DecisionError::unknown_screen);
  }
  auto key = signing_key_of(*screen);
  if (!key) {
    return std::unexpected(remote::DecisionError::no_signing_key);
  }
  auto decision = remote::verify_decision(
      token, *key, expectations(host.config.product, std::move(host_id), screen_id, kind, id));
  if (!decision) {
    return decision;
  }
  {
    std::lock_guard lock(host.state_mutex);
    // The host's list is shared by all its screens, so the screen id is part of the key: nonce
    // "n1" from screens "a" and "b" is kept as "a:n1" and "b:n1", and neither blocks the other.
    if (!use_decision_key(host.state.seen, std::string(screen_id) + ":" + decision->nonce,
                          decision->expires_at, now_ms(), seen_capacity)) {
      return std::unexpected(remote::DecisionError::replayed);
    }
  }
  // Saved before the decision is handed back, and outside the lock above, because
  // `save_host_state` takes the state lock itself.
  save_host_state(host);
  return decision;
}

std::expected<remote::Decision, std::string>
check_tablet_decision(Core& core, const std::optional<ScreenContext>& screen,
                      std::string_view screen_id, std::string_view token, std::string_view kind,
                      std::string_view id) {
  Checked checked;
  const TabletCaller* caller = screen && screen->caller ? screen->caller.get() : nullptr;
  // The caller's own channel counts only for its own screen. When a request from "a" carries a
  // decision signed by "b", the running host has to look up the record of "b".
  if (caller != nullptr && caller->screen.id == screen_id) {
    auto host = caller->host.lock();
    checked = host ? verify_screen_decision(*host, screen_id, token, kind, id)
                   : verify_on_channel(*caller, token, kind, id);
  } else {
    auto host = current_remote_host(core);
    if (!host) {
      return std::unexpected(std::string("remote_off"));
    }
    checked = verify_screen_decision(*host, screen_id, token, kind, id);
  }
  if (!checked) {
    return std::unexpected(std::string(remote::decision_error_code(checked.error())));
  }
  return std::move(*checked);
}

std::shared_ptr<const DecisionVerifier> tablet_decision_verifier(std::weak_ptr<Core> core) {
  return std::make_shared<TabletDecisionVerifier>(std::move(core));
}

} // namespace lanternix::core
