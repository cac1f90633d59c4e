#include "core/teams/account/device_identity.hpp"

#include "base/base64.hpp"
#include "base/child_environment.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/text.hpp"

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::string_view key_context = "device_key";

// Making an identity reads, then writes: one maker at a time, so two first uses agree.
std::mutex& identity_mutex() {
  static std::mutex mutex;
  return mutex;
}

void take_over_unscoped_identity(Core& core, const std::string& user_id) {
  if (auto unscoped = kv_string(core.store, "device_id")) {
    (void)kv_set_string(core.store, "device_id:" + user_id, *unscoped);
  }
  if (auto key = secret_get(core.store, "device_key"); key && *key) {
    (void)secret_put(core.store, "device_key:" + user_id, **key);
  }
  (void)kv_set_string(core.store, "device_identity_owner", user_id);
}

std::string suffix_locked(Core& core) {
  auto account = load_account(core);
  if (!account || !account->user_id || account->user_id->empty()) {
    return {};
  }
  const std::string& user_id = *account->user_id;
  if (!kv_string(core.store, "device_id:" + user_id) &&
      !kv_string(core.store, "device_identity_owner")) {
    take_over_unscoped_identity(core, user_id);
  }
  return ":" + user_id;
}

} // namespace

std::string device_scope_suffix(Core& core) {
  std::lock_guard lock(identity_mutex());
  return suffix_locked(core);
}

std::string device_id(Core& core) {
  std::lock_guard lock(identity_mutex());
  const std::string key = "device_id" + suffix_locked(core);
  if (auto stored = kv_string(core.store, key)) {
    return *stored;
  }
  std::string made = new_id();
  (void)kv_set_string(core.store, key, made);
  return made;
}

seal::KeyPair device_key_pair(Core& core) {
  std::lock_guard lock(identity_mutex());
  const std::string name = "device_key" + suffix_locked(core);
  if (auto enc = secret_get(core.store, name); enc && *enc) {
    auto opened = open_sealed_b64(core.vault_key.bytes(), **enc, key_context);
    auto secret = seal::key_from_bytes(opened);
    if (opened) {
      std::fill(opened->begin(), opened->end(), 0);
    }
    if (secret) {
      return seal::key_pair_from_secret(*secret);
    }
  }
  seal::KeyPair made = seal::new_key_pair();
  const seal::KeyView secret = made.secret_key;
  const std::string_view plain(reinterpret_cast<const char*>(secret.data()), secret.size());
  (void)secret_put(core.store, name, seal_b64(core.vault_key.bytes(), plain, key_context));
  return made;
}

std::string device_key_helper(Core& core) {
  const seal::KeyPair pair = device_key_pair(core);
  return base::base64_encode(pair.public_key.data(), pair.public_key.size(),
                             base::Padding::without);
}

bool device_identity_stored(Core& core) {
  std::lock_guard lock(identity_mutex());
  return kv_string(core.store, "device_id" + suffix_locked(core)).has_value();
}

void delete_device_identity(Core& core) {
  std::lock_guard lock(identity_mutex());
  const std::string suffix = suffix_locked(core);
  (void)kv_delete(core.store, "device_id" + suffix);
  (void)secret_delete(core.store, "device_key" + suffix);
}

std::string host_name() {
  if (const char* set = std::getenv("HOSTNAME"); set != nullptr && set[0] != '\0') {
    return set;
  }
  base::Command command;
  command.program = "hostname";
  command.environment = base::child_environment();
  auto ran = base::run_capture(command, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (ran && ran->status.success()) {
    auto trimmed = base::trim(ran->out);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return "computer";
}

boost::asio::awaitable<RpcResult> register_device(std::shared_ptr<Core> core) {
  json::object body{{"id", device_id(*core)},
                    {"publicKey", device_key_helper(*core)},
                    {"label", host_name() + " · linux"}};
  CloudRequest request{"POST", "/v1/devices", json::value(std::move(body))};
  RequestScope scope;
  co_return co_await cloud_call_json(core, std::move(scope), std::move(request));
}

} // namespace lanternix::core
