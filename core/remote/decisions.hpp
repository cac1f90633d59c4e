// Signed decisions as the core checks them: the screen's pinned key, the host's product and id,
// the clock, and the list of decisions already used, so that one consent counts once.
//
// A decision's nonce is used up as soon as the decision verifies, whatever it decides: a tablet
// that sent "deny" cannot send the same token again as if it were new. The host's list lives in
// its state and survives restarts; a request whose host record is gone meanwhile is checked
// against the copies its channel carries (`ChannelDecisions`, host.hpp) and that channel's own
// list. Both lists are capped; the oldest entry goes first.
//
// Nothing here logs: the callers turn a failure code into their own refusal.
#pragma once

#include "core/gate/approvals_state.hpp"
#include "core/remote/host_records.hpp"
#include "remote/decision.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;
class RemoteHost;

inline constexpr std::size_t seen_capacity = 10000;
// The most decisions one channel remembers for itself.
inline constexpr std::size_t channel_nonce_capacity = 10000;
inline constexpr std::int64_t decision_skew_ms = 60000;
inline constexpr std::int64_t decision_window_ms = 600000;

// Drops the entries whose expiry has passed, then records `key` unless it is there already:
// false when it was (a replay). Over `capacity` entries the oldest one goes.
bool use_decision_key(std::vector<Seen>& seen, std::string key, std::int64_t expires_at,
                      std::int64_t now, std::size_t capacity);

// The decision `screen_id` signed, checked against the host's record of that screen, the host's
// product and id, the clock and the host's list of used decisions (saved when it grew).
std::expected<remote::Decision, remote::DecisionError>
verify_screen_decision(RemoteHost& host, std::string_view screen_id, std::string_view token,
                       std::optional<std::string_view> kind, std::optional<std::string_view> id);

// The core's check of a decision a tablet's request carries: through the request's own channel
// when `screen` names the same screen, else through the running host. The failure is its code
// text, or "remote_off" when no host runs.
std::expected<remote::Decision, std::string>
check_tablet_decision(Core& core, const std::optional<ScreenContext>& screen,
                      std::string_view screen_id, std::string_view token, std::string_view kind,
                      std::string_view id);

// The approvals' verifier: `check_tablet_decision` for the answering screen. It holds the core
// weakly, since the core holds it.
std::shared_ptr<const DecisionVerifier> tablet_decision_verifier(std::weak_ptr<Core> core);

} // namespace lanternix::core
