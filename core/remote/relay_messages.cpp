/*
 * Parses one text message from the relay and routes it by its "op" to a handler. A message that
 * turns out unusable ends in a plain return, so the relay gets no error back. Link data is changed
 * under link_mutex and the registration read under state_mutex; on_ready and on_open release one
 * lock before they take the other.
 */
#include "core/remote/relay_messages.hpp"

#include "base/json_text.hpp"
#include "core/remote/channel_handshake.hpp"
#include "core/remote/host.hpp"
#include "core/remote/pairing.hpp"
#include "core/remote/relay_push.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

std::uint32_t channel_id_of(const json::object& message) {
  const json::value* cid = message.if_contains("cid");
  if (cid == nullptr || !cid->is_number()) {
    return 0;
  }
  const double value = cid->to_number<double>();
  // Written as a negated comparison so that a NaN, which compares false with everything, would end
  // as 0 too.
  if (!(value > 0)) {
    return 0;
  }
  // The upper bound is tested before the cast, because converting a double outside the target's
  // range is undefined behaviour: 7.9 gives 7, and 5000000000 gives 4294967295.
  return value >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(value);
}

std::optional<std::string> member_text(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  return value->is_string() ? std::string(value->get_string()) : base::to_json_text(*value);
}

namespace {

void on_ready(RemoteHost& host) {
  {
    std::lock_guard lock(host.link_mutex);
    host.link.ready = true;
    host.link.last_failure.reset();
  }
  std::string host_id;
  {
    std::lock_guard lock(host.state_mutex);
    if (host.state.registration) {
      host_id = host.state.registration->host_id;
    }
  }
  publish(host, RelayReady{host_id});
}

void on_open(RemoteHost& host, std::uint32_t cid, const json::object& message) {
  // The channel is filled in before it enters the link's table, so whoever finds it there under
  // link_mutex sees its device, info and host id already set.
  auto channel = std::make_shared<Channel>();
  channel->cid = cid;
  channel->decisions.product = host.config.product;
  {
    std::lock_guard lock(host.state_mutex);
    if (host.state.registration) {
      channel->decisions.host_id = host.state.registration->host_id;
    }
  }
  channel->device = member_text(message, "device").value_or("");
  if (const json::value* info = message.if_contains("info"); info && info->is_object()) {
    channel->info = *info;
  }
  std::lock_guard lock(host.link_mutex);
  // A second "open" for a live id ends the first properly, so its pairings and log entries do
  // not linger with nothing left to end them.
  close_channel_locked(host, host.link, cid, "closed");
  host.link.channels[cid] = std::move(channel);
}

void on_close(RemoteHost& host, std::uint32_t cid) {
  std::lock_guard lock(host.link_mutex);
  close_channel_locked(host, host.link, cid, "closed");
}

} // namespace

void handle_relay_message(RemoteHost& host, std::string_view text) {
  boost::system::error_code error;
  json::value parsed = json::parse(text, error);
  // Each step gives null when the one before it failed, so the single test below covers invalid
  // JSON, a value that is not an object and a missing "op".
  const json::object* message = error ? nullptr : parsed.if_object();
  const json::value* op_value = message ? message->if_contains("op") : nullptr;
  if (op_value == nullptr || !op_value->is_string()) {
    return;
  }
  const std::string_view op = op_value->get_string();
  const std::uint32_t cid = channel_id_of(*message);
  if (op == "ready") {
    on_ready(host);
  } else if (op == "open") {
    on_open(host, cid, *message);
  } else if (op == "close") {
    on_close(host, cid);
  } else if (op == "pair") {
    on_pair(host, cid, *message);
  } else if (op == "pair-nonce") {
    on_pair_nonce(host, cid, *message);
  } else if (op == "hs1") {
    on_hs1(host, cid, *message);
  } else if (op == "push-result") {
    on_push_result(host, *message);
  }
}

} // namespace lanternix::core
