// The app's side of the host's storage and relay ticket. The state and the log are compact JSON
// sealed with the vault key in the secrets rows "remote_host" and "remote_log", each bound to its
// own row name, so one row's value does not open as the other. The relay ticket is the signed-in
// account's cloud token. Each function holds the core weakly: a core that is gone answers
// "Lanternix is shutting down", and no ticket.
#pragma once

#include "core/remote/host.hpp"

#include <memory>

namespace lanternix::core {

struct Core;

inline constexpr std::string_view remote_host_row = "remote_host";
inline constexpr std::string_view remote_log_row = "remote_log";

RemoteStorage remote_storage(std::weak_ptr<Core> core);

std::function<boost::asio::awaitable<TicketAnswer>()> relay_ticket_of(std::weak_ptr<Core> core);

} // namespace lanternix::core
