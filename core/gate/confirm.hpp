// Write confirmation: a write the person at the query editor asks for in a protected environment
// (or with "confirm writes in test" on) first answers "needs_confirm" with a one-time token; the
// repeated run brings the token back (and, in a protected environment, the environment's name
// as the person typed it).
//
// A token is bound to the exact statement text, connection and database it was issued for, is
// used up by its first presentation whatever the check then says, and dies 600 s after it was
// issued. Expired entries are purged whenever a new token is issued.
#pragma once

#include "core/connections/pool_state.hpp"
#include "core/rpc_error.hpp"
#include "core/runs.hpp"
#include "core/store/records.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// One issued token's binding, in `Core::confirmations`.
struct PendingWrite {
  std::string statement;
  std::string conn_id;
  std::string env_name;          // the environment's name when the token was issued
  std::optional<std::string> db; // none for no database
  bool is_protected = false;
  std::chrono::steady_clock::time_point expires;
};

inline constexpr std::chrono::seconds confirmation_lifetime{600};

// What the token of a repeated run is checked against.
struct ConfirmTarget {
  std::string statement;
  std::string conn_id;
  std::optional<std::string> db; // an empty text counts as none
  EnvRec env;                    // the connection's environment as resolved for this run
};

// True when the token is pending, unexpired and bound to the same statement, connection and
// database, and, in a protected environment, the typed name (trimmed of white space) is the
// environment's name; false without a usable token. A wrong or missing typed name is
// "bad_request" "Type the environment name {} to confirm". The token is used up either way.
Rpc<bool> check_confirmation(Core& core, const std::optional<RunConfirm>& confirm,
                             const ConfirmTarget& target);

// Remembers a new token for the target and answers "needs_confirm" "This write needs
// confirmation" with {token, statement, estimate, protected, envName, account, statements}.
RpcError issue_confirmation(Core& core, const ConfirmTarget& target,
                            std::optional<std::uint64_t> estimate,
                            const engines::StatementBatch& batch);

// `issue_confirmation` with the write preview's estimate taken on the read handle (none when the
// preview fails).
boost::asio::awaitable<RpcError> ask_confirmation(std::shared_ptr<Core> core, ConfirmTarget target,
                                                  EngineHandle read_engine,
                                                  engines::StatementBatch batch);

} // namespace lanternix::core
