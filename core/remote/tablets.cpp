/*
 * Runs the computer's side of remote access: it keeps a stored on/off flag, creates at most one
 * published RemoteHost per core, and answers the "tablets.*" methods from that host and the flag.
 * The flag and the account decide whether the host's link should be up, while the host object
 * itself stays in core.remote once published and is stopped or resumed in place. The host's
 * callbacks reach the core through weak pointers, and every lookup of the host goes through
 * current_remote_host, which copies the pointer under a lock. Status is rebuilt from scratch on
 * each request or event, so nothing here caches it.
 */
#include "core/remote/tablets.hpp"

#include "base/async/blocking.hpp"
#include "cloud/addresses.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/remote/decisions.hpp"
#include "core/remote/host.hpp"
#include "core/remote/host_store.hpp"
#include "core/remote/pairing.hpp"
#include "core/remote/screen_views.hpp"
#include "core/remote/tablet_events.hpp"
#include "core/remote/tablet_gateway.hpp"
#include "core/remote/tablet_notices.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The user's wish, kept in the store across restarts. It is separate from whether a host exists or
// is connected.
constexpr std::string_view enabled_key = "remote_enabled";
constexpr auto name_watch_period = std::chrono::seconds(60);
constexpr std::uint64_t default_log_limit = 200;
constexpr std::uint64_t longest_log_limit = 1000;

bool signed_in(Core& core) {
  return load_account(core).has_value();
}

// For methods that make no sense without a host. The returned pointer shares ownership, so the
// host outlives the call even if the core lets go of it meanwhile.
Rpc<std::shared_ptr<RemoteHost>> require_remote_host(Core& core) {
  auto host = current_remote_host(core);
  if (!host) {
    return std::unexpected(bilingual_error("remote_off", "这台电脑的远程访问没有打开",
                                           "Remote access is off on this computer"));
  }
  return host;
}

json::value optional_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

void emit_status(Core& core) {
  core.events->emit_unscoped("tablets", tablets_status(core));
}

// Every callback captures the core weakly: the core owns the host through core.remote.host, and a
// strong capture stored in the host would keep both alive for good.
HostConfig program_host_config(const std::shared_ptr<Core>& core) {
  HostConfig config;
  config.relay = relay_endpoint();
  config.name = host_display_name();
  config.development = std::getenv("LANTERNIX_ALLOW_ENV") != nullptr;
  const std::weak_ptr<Core> weak = core;
  config.relay_ticket = relay_ticket_of(weak);
  config.store = remote_storage(weak);
  config.on_pairing = pairing_notice_of(weak);
  // The host is looked up at call time because it does not exist yet while this config is being
  // built. Failures travel as short code strings, not as bilingual errors.
  config.verify_decision = [weak](const Screen& caller, std::string_view token,
                                  std::string_view kind,
                                  std::string_view id) -> std::expected<std::string, std::string> {
    auto running = weak.lock();
    auto host = running ? current_remote_host(*running) : nullptr;
    if (!host) {
      return std::unexpected(std::string("remote_off"));
    }
    auto decision = verify_screen_decision(*host, caller.id, token, kind, id);
    if (!decision) {
      return std::unexpected(std::string(remote::decision_error_code(decision.error())));
    }
    return std::move(decision->decision);
  };
  config.request = [weak](TabletCaller caller,
                          TabletRequest request) -> asio::awaitable<TabletAnswer> {
    auto running = weak.lock();
    if (!running) {
      co_return TabletAnswer{503,
                             R"({"error":"unavailable","message":"Lanternix is shutting down."})",
                             "application/json",
                             {}};
    }
    // The locked pointer moves into the handler, so the core stays alive until this request has
    // its answer.
    co_return co_await handle_tablet_request(std::move(running), std::move(caller),
                                             std::move(request));
  };
  config.open_stream = [weak](TabletCaller caller, std::string path) {
    return open_tablet_stream(weak, std::move(caller), std::move(path));
  };
  return config;
}

// Renames the host when the computer's name changed; never starts or restarts one.
asio::awaitable<void> host_name_watch(std::weak_ptr<Core> weak, base::WatchCell<bool> closing) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(name_watch_period);
    // Whichever finishes first cancels the other: index 0 is the timer, index 1 the closing
    // signal, so shutdown need not wait out the 60 seconds.
    auto first = co_await (timer.async_wait(asio::use_awaitable) ||
                           closing.wait_until([](bool ending) { return ending; }));
    if (first.index() == 1) {
      co_return;
    }
    // The strong pointer lives only for this if statement. Holding it through the next wait or the
    // blocking call would delay the core's end, which is why the core is locked again further
    // down.
    if (auto core = weak.lock(); !core) {
      co_return;
    } else if (!remote_wanted(*core)) {
      continue;
    }
    // The system name is read on a blocking thread so that a slow lookup does not stall the
    // executor; a failed run is simply tried again next period.
    auto name = co_await base::run_blocking([] { return host_display_name(); });
    if (!name) {
      continue;
    }
    auto core = weak.lock();
    if (!core) {
      co_return;
    }
    if (auto host = current_remote_host(*core); host && rename_host(*host, *name)) {
      spdlog::info("remote host: this computer is called {} now", *name);
      emit_status(*core);
    }
  }
}

// The flag is written before the host is touched, so a failed write changes nothing. If the host
// then fails to start, the flag stays on and start_remote_if_enabled tries again the next time it
// runs.
asio::awaitable<RpcResult> tablets_enable(std::shared_ptr<Core> core, bool on) {
  if (on) {
    if (!signed_in(*core)) {
      co_return std::unexpected(
          bilingual_error("signed_out", "先登录 Solvance 账号：平板通过同一个账号找到这台电脑",
                          "Sign in to your Solvance account first: tablets find this computer "
                          "through the same account"));
    }
    if (auto written = kv_set_flag(core->store, enabled_key, true); !written) {
      co_return std::unexpected(written.error());
    }
    auto host = co_await remote_host_start(core);
    if (!host) {
      co_return std::unexpected(host.error());
    }
    // remote_host_start may have returned a host that was already there and had been disabled,
    // with an older name, so both are set again before the wake signal.
    set_remote_enabled(**host, true);
    (void)rename_host(**host, host_display_name());
    (*host)->wake->signal();
  } else {
    if (auto written = kv_set_flag(core->store, enabled_key, false); !written) {
      co_return std::unexpected(written.error());
    }
    // Turning off keeps the host in core.remote, only marked as disabled; turning on later finds
    // the same one.
    if (auto host = current_remote_host(*core)) {
      set_remote_enabled(*host, false);
    }
  }
  json::value status = tablets_status(*core);
  core->events->emit_unscoped("tablets", status);
  co_return status;
}

// Only a pairing still waiting can be answered. An id that has ended, or a screen id already
// paired, gives its own error, so the caller can tell a late click from a refused duplicate.
RpcResult tablets_answer(Core& core, const std::string& id, bool allow) {
  auto host = require_remote_host(core);
  if (!host) {
    return std::unexpected(host.error());
  }
  switch (answer_pairing(**host, id, allow)) {
  case PairingAnswer::answered:
    break;
  case PairingAnswer::ended:
    return std::unexpected(bilingual_error("not_found", "这个配对请求已经结束了",
                                           "This pairing request has already ended"));
  case PairingAnswer::already_paired:
    return std::unexpected(bilingual_error(
        "already_paired", "已经有一台平板用这个标识配对了：这个请求被拒绝，那台平板照常可用",
        "A tablet is already paired under this id: this request was refused and that tablet "
        "keeps working"));
  }
  return tablets_status(core);
}

RpcResult tablets_revoke(Core& core, const std::string& id) {
  auto host = require_remote_host(core);
  if (!host) {
    return std::unexpected(host.error());
  }
  if (!revoke_screen(**host, id, std::nullopt)) {
    return std::unexpected(bilingual_error("not_found", "没有这台平板", "No such tablet"));
  }
  return tablets_status(core);
}

// With no host the log is an empty array, not an error. The limit is held within 1 to 1000: 0
// becomes 1 and 5000 becomes 1000.
json::value tablets_log(Core& core, std::uint64_t limit, const std::optional<std::string>& screen) {
  auto host = current_remote_host(core);
  if (!host) {
    return json::array();
  }
  limit = std::clamp<std::uint64_t>(limit, 1, longest_log_limit);
  return log_json(read_log_entries(*host, limit, screen));
}

// An arm for the methods that name a pairing or a screen by "id".
template <typename Answer> PlainArm with_id(Answer answer) {
  return [answer](Call& call) -> RpcResult {
    auto id = param_text(call.params, "id");
    if (!id) {
      return std::unexpected(id.error());
    }
    return answer(*call.core, *id);
  };
}

} // namespace

// The shared lock covers just the copy of the pointer; callers then use the host without holding
// core.remote.mutex, which remote_host_start takes exclusively to publish.
std::shared_ptr<RemoteHost> current_remote_host(Core& core) {
  std::shared_lock lock(core.remote.mutex);
  return core.remote.host;
}

bool remote_wanted(Core& core) {
  return kv_flag(core.store, enabled_key) == true;
}

// A chosen override is used exactly as given, with no path added. Otherwise trailing slashes come
// off the cloud base first, so that the join has a single slash.
std::string relay_endpoint() {
  const std::string chosen = cloud::gated_env_address("LANTERNIX_RELAY", "");
  if (!chosen.empty()) {
    return chosen;
  }
  std::string base = cloud::cloud_base_url();
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base + "/v1/remote";
}

// The suffix has six characters and is removed as often as it occurs: "desk.local.local" becomes
// "desk". A name that is nothing but the suffix ends up empty.
std::string host_display_name() {
  std::string name = host_name();
  while (name.ends_with(".local")) {
    name.resize(name.size() - 6);
  }
  return name;
}

json::value pairing_view_json(const PairingView& view) {
  return json::object{{"id", view.id},
                      {"screenId", view.screen_id},
                      {"name", view.name},
                      {"platform", view.platform},
                      {"code", view.code},
                      {"fingerprint", view.fingerprint},
                      {"fingerprintDigits", view.fingerprint_digits},
                      {"at", view.at}};
}

// Every key is present in every answer, with null, false or an empty array where there is no host,
// so a reader need not check for missing fields.
json::value tablets_status(Core& core) {
  const bool enabled = remote_wanted(core);
  const bool account = signed_in(core);
  json::object status{
      {"enabled", enabled}, {"signedIn", account},       {"running", false},
      {"connected", false}, {"relay", relay_endpoint()}, {"name", nullptr},
      {"hostId", nullptr},  {"fingerprint", nullptr},    {"fingerprintDigits", nullptr},
      {"error", nullptr},   {"screens", json::array()},  {"pairings", json::array()}};
  auto host = current_remote_host(core);
  if (!host) {
    status["name"] = host_display_name();
    return status;
  }
  // One snapshot feeds all the fields below, so they are read from the same copy and not from a
  // host that changes between them.
  const HostSnapshot snapshot = remote_host_snapshot(*host);
  // Derived from the flag and the account, not asked of the host: a host that exists while signed
  // out counts as not running. "connected" is what tells whether the link is ready.
  status["running"] = account && enabled;
  status["connected"] = snapshot.ready;
  status["name"] = snapshot.name;
  status["hostId"] = optional_json(snapshot.host_id);
  status["fingerprint"] = snapshot.fingerprint;
  status["fingerprintDigits"] = snapshot.fingerprint_digits;
  status["error"] = optional_json(snapshot.last_failure);
  json::array screens;
  for (const auto& screen : snapshot.screens) {
    screens.push_back(
        screen_view_json(screen, std::find(snapshot.online.begin(), snapshot.online.end(),
                                           screen.id) != snapshot.online.end()));
  }
  status["screens"] = std::move(screens);
  json::array pairings;
  for (const auto& view : snapshot.pairings) {
    pairings.push_back(pairing_view_json(view));
  }
  status["pairings"] = std::move(pairings);
  return status;
}

// Returns the published host if there is one, otherwise starts and publishes a new one. Two starts
// may overlap, since the first check releases its lock; the second check under the exclusive lock
// decides which host stays.
asio::awaitable<Rpc<std::shared_ptr<RemoteHost>>> remote_host_start(std::shared_ptr<Core> core) {
  if (auto host = current_remote_host(*core)) {
    co_return host;
  }
  auto executor = co_await asio::this_coro::executor;
  auto started = start_host(executor, program_host_config(core));
  if (!started) {
    co_return std::unexpected(bilingual_error(
        "remote", "远程访问没能启动：{}", "Remote access could not start: {}", {started.error()}));
  }
  std::shared_ptr<RemoteHost> host = std::move(*started);
  bool disabled = false;
  {
    // The flag is copied out so that state_mutex is free again before set_remote_enabled works on
    // the same host.
    std::lock_guard lock(host->state_mutex);
    disabled = host->state.disabled;
  }
  if (disabled) {
    set_remote_enabled(*host, true);
  }
  {
    std::unique_lock lock(core->remote.mutex);
    if (core->remote.host) {
      // Another start won meanwhile: this one's link goes again.
      auto winner = core->remote.host;
      // The lock is released before the wait: a mutex held across a suspension could block other
      // threads, or be unlocked on a different one.
      lock.unlock();
      co_await shut_down_host(host);
      co_return winner;
    }
    core->remote.host = host;
  }
  // Spawned only once this host is the published one, so a start that lost the race leaves no
  // event loop or name watch behind.
  spawn_host_event_loop(core, *host);
  spawn_host_task(*host, host_name_watch(core, host->closing));
  // Signed out, the host stays published but stopped, ready for sync_remote_access to resume it
  // after a sign-in.
  if (!signed_in(*core)) {
    stop_host(*host);
  }
  co_return host;
}

asio::awaitable<void> start_remote_if_enabled(std::shared_ptr<Core> core) {
  if (!remote_wanted(*core)) {
    co_return;
  }
  auto started = co_await remote_host_start(core);
  if (!started) {
    spdlog::warn("remote host: {}", started.error().message);
  }
}

// Brings an existing host in line with the account and the flag. It never creates one: without a
// host it returns without emitting a status.
void sync_remote_access(Core& core) {
  auto host = current_remote_host(core);
  if (!host) {
    return;
  }
  if (signed_in(core) && remote_wanted(core)) {
    resume_host(*host);
  } else {
    stop_host(*host);
  }
  emit_status(core);
}

// Waits for the host to shut down but leaves core.remote.host set. Since remote_host_start returns
// whatever host it finds there, this call does not make room for a new one.
asio::awaitable<void> stop_remote_access(std::shared_ptr<Core> core) {
  if (auto host = current_remote_host(*core)) {
    co_await shut_down_host(std::move(host));
  }
}

void add_tablet_methods(MethodTable& table) {
  table.add_plain("tablets.status",
                  [](Call& call) -> RpcResult { return tablets_status(*call.core); });
  table.add("tablets.enable", [](Call& call) -> asio::awaitable<RpcResult> {
    // Only a literal true turns access on; a missing value, a number or the text "true" turns it
    // off.
    const json::value& on = param(call.params, "on");
    co_return co_await tablets_enable(call.core, on.is_bool() && on.get_bool());
  });
  table.add_plain("tablets.allow", with_id([](Core& core, const std::string& id) {
                    return tablets_answer(core, id, true);
                  }));
  table.add_plain("tablets.deny", with_id([](Core& core, const std::string& id) {
                    return tablets_answer(core, id, false);
                  }));
  table.add_plain("tablets.revoke", with_id(tablets_revoke));
  table.add_plain("tablet.controls", [](Call& call) -> RpcResult {
    return tablet_controls(*call.core, call.scope);
  });
  table.add_plain("tablets.log", [](Call& call) -> RpcResult {
    return tablets_log(*call.core, param_count(call.params, "limit", default_log_limit),
                       param_text_opt(call.params, "screen"));
  });
}

} // namespace lanternix::core
