/*
 * Builds the closures through which the remote host reads and writes its records and asks for its
 * relay ticket. A load goes from the row through opened_row to the JSON reader, and a save from
 * the JSON writer through sealed_row, so both records share one path each way. The closures keep
 * no state but the weak pointer: each call locks it afresh and holds the core until it returns.
 * Failures come back as texts, whichever step they arose in.
 */
#include "core/remote/host_store.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/session.hpp"

namespace lanternix::core {

namespace {

constexpr std::string_view shutting_down = "Lanternix is shutting down";
constexpr std::string_view does_not_decrypt = "the remote host's state does not decrypt";

// The opened text of a row; none when it has no row.
std::expected<std::optional<std::string>, std::string> opened_row(const std::weak_ptr<Core>& weak,
                                                                  std::string_view row) {
  auto core = weak.lock();
  if (!core) {
    return std::unexpected(std::string(shutting_down));
  }
  auto stored = secret_get(core->store, row);
  if (!stored) {
    return std::unexpected(stored.error().message);
  }
  // A row that was never written is no failure. The empty optional travels up, where load_state
  // passes it on as no state and load_log turns it into an empty log.
  if (!*stored) {
    return std::optional<std::string>();
  }
  auto text = secret_open_str(core->vault_key.bytes(), **stored, row);
  if (!text) {
    return std::unexpected(std::string(does_not_decrypt));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> sealed_row(const std::weak_ptr<Core>& weak, std::string_view row,
                                            const boost::json::value& document) {
  auto core = weak.lock();
  if (!core) {
    return std::unexpected(std::string(shutting_down));
  }
  auto written =
      secret_write(core->store, core->vault_key.bytes(), row, base::to_json_text(document));
  if (!written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

} // namespace

RemoteStorage remote_storage(std::weak_ptr<Core> core) {
  RemoteStorage storage;
  storage.load_state = [core]() -> std::expected<std::optional<HostState>, std::string> {
    auto text = opened_row(core, remote_host_row);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (!*text) {
      return std::optional<HostState>();
    }
    auto state = read_host_state(**text);
    if (!state) {
      return std::unexpected(state.error());
    }
    return std::optional<HostState>(std::move(*state));
  };
  storage.save_state = [core](const HostState& state) {
    return sealed_row(core, remote_host_row, host_state_json(state));
  };
  storage.load_log = [core]() -> std::expected<std::vector<LogEntry>, std::string> {
    auto text = opened_row(core, remote_log_row);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (!*text) {
      return std::vector<LogEntry>();
    }
    return read_log(**text);
  };
  storage.save_log = [core](const std::vector<LogEntry>& entries) {
    return sealed_row(core, remote_log_row, log_json(entries));
  };
  return storage;
}

// The answer has three forms: a token, an error text, or neither, which stands for having no
// account to get a ticket with.
std::function<boost::asio::awaitable<TicketAnswer>()> relay_ticket_of(std::weak_ptr<Core> weak) {
  return [weak]() -> boost::asio::awaitable<TicketAnswer> {
    // This strong reference lives in the coroutine's frame, so the core outlasts the wait for the
    // token even if its other owners let go meanwhile.
    auto core = weak.lock();
    if (!core || !load_account(*core)) {
      co_return TicketAnswer{};
    }
    auto token = co_await cloud_token(core);
    if (token) {
      co_return TicketAnswer{std::move(*token), std::nullopt};
    }
    // An account can pass the check above and still turn out signed out here; that counts as
    // having no account, not as an error to report.
    if (token.error().code == "signed_out") {
      co_return TicketAnswer{};
    }
    co_return TicketAnswer{std::nullopt, token.error().message};
  };
}

} // namespace lanternix::core
