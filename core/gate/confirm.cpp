/*
 * Issues one-time tokens for writes that need confirmation and redeems them when the run is
 * repeated. ask_confirmation takes an estimate on the read handle, issue_confirmation stores the
 * binding under a fresh token and returns that token inside an error, and check_confirmation later
 * removes the entry and compares it with the target of the repeated run. Both sides meet in
 * core.confirmations, whose map is touched here only under its mutex and only in plain functions,
 * so the lock is not held across a suspension.
 */
#include "core/gate/confirm.hpp"

#include "base/text.hpp"
#include "core/core.hpp"
#include "engines/preview.hpp"
#include "engines/sql/chars.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <mutex>
#include <sodium.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Applied both when a token is issued and when it is checked, so a token issued for an empty
// database name still matches a repeat that sends none.
std::optional<std::string> normal_db(const std::optional<std::string>& db) {
  if (!db || db->empty()) {
    return std::nullopt;
  }
  return db;
}

// Lookup and removal share one lock: of two runs presenting the same token at once, one gets the
// entry and the other gets null.
std::shared_ptr<PendingWrite> take_pending(Confirmations& confirmations, const std::string& token) {
  std::lock_guard lock(confirmations.mutex);
  auto found = confirmations.by_token.find(token);
  if (found == confirmations.by_token.end()) {
    return nullptr;
  }
  auto pending = std::move(found->second);
  confirmations.by_token.erase(found);
  return pending;
}

// Only the target's database is normalised here, because the stored one was normalised at issue.
bool binds(const PendingWrite& pending, const ConfirmTarget& target) {
  return std::chrono::steady_clock::now() <= pending.expires &&
         pending.statement == target.statement && pending.conn_id == target.conn_id &&
         pending.db == normal_db(target.db);
}

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base::lower_hex(bytes);
}

void remember(Confirmations& confirmations, const std::string& token,
              std::shared_ptr<PendingWrite> pending) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(confirmations.mutex);
  // The strict comparison mirrors the inclusive one in binds, so an entry exactly at its expiry is
  // still kept and still usable.
  std::erase_if(confirmations.by_token,
                [&](const auto& entry) { return entry.second->expires < now; });
  confirmations.by_token.insert_or_assign(token, std::move(pending));
}

} // namespace

Rpc<bool> check_confirmation(Core& core, const std::optional<RunConfirm>& confirm,
                             const ConfirmTarget& target) {
  if (!confirm) {
    return false;
  }
  auto pending = take_pending(core.confirmations, confirm->token);
  if (!pending || !binds(*pending, target)) {
    return false;
  }
  // Protection and name come from the environment resolved for this run, not from the stored
  // entry, so a change since the token was issued takes effect at once.
  if (!target.env.is_protected) {
    return true;
  }
  if (confirm->env_name &&
      engines::trim_white_space(*confirm->env_name) == std::string_view(target.env.name)) {
    return true;
  }
  return std::unexpected(bilingual_error("bad_request", "请输入环境名 {} 确认",
                                         "Type the environment name {} to confirm",
                                         {target.env.name}));
}

RpcError issue_confirmation(Core& core, const ConfirmTarget& target,
                            std::optional<std::uint64_t> estimate,
                            const engines::StatementBatch& batch) {
  const std::string token = new_token();
  auto pending = std::make_shared<PendingWrite>();
  pending->statement = target.statement;
  pending->conn_id = target.conn_id;
  pending->env_name = target.env.name;
  pending->db = normal_db(target.db);
  pending->is_protected = target.env.is_protected;
  pending->expires = std::chrono::steady_clock::now() + confirmation_lifetime;
  remember(core.confirmations, token, std::move(pending));

  json::array statements;
  for (const auto& statement : batch.statements) {
    statements.push_back(json::object{{"text", statement.text}, {"write", statement.write}});
  }
  json::object data;
  data["token"] = token;
  data["statement"] = target.statement;
  // An unknown estimate is sent as null, which keeps it distinct from an estimate of 0 rows.
  data["estimate"] = estimate ? json::value(*estimate) : json::value(nullptr);
  data["protected"] = target.env.is_protected;
  data["envName"] = target.env.name;
  data["account"] = "write";
  data["statements"] = std::move(statements);
  return error_with_data(
      bilingual_error("needs_confirm", "写操作需要确认", "This write needs confirmation"),
      std::move(data));
}

boost::asio::awaitable<RpcError> ask_confirmation(std::shared_ptr<Core> core, ConfirmTarget target,
                                                  EngineHandle read_engine,
                                                  engines::StatementBatch batch) {
  // These are copies because the target is still needed after the preview, to bind the token.
  std::string database = target.db.value_or(std::string());
  std::string text = target.statement;
  auto estimate =
      co_await engines::preview_write(std::move(read_engine), std::move(database), std::move(text));
  // Two layers can be empty: the preview may fail, or succeed without a number. Both become no
  // estimate, so a failed preview does not stop the confirmation from being asked.
  co_return issue_confirmation(*core, target, estimate.value_or(std::nullopt), batch);
}

} // namespace lanternix::core
