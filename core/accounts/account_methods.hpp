// The "accounts.*" requests: listing the logins of every scope, adding, renaming and removing
// logins, signing one in through a terminal, signing it out and checking its state. Every change
// and check is announced with the event "accounts".
//
// Also here: the hooks through which the rest of the core reaches the accounts (the status
// refresh after a settings change, the model choice in force, the check after a workspace switch).
#pragma once

#include "core/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace lanternix::core {

struct AccountHooks;

void add_claude_account_methods(MethodTable& table);
void attach_account_hooks(AccountHooks& hooks);

// ---- the handlers, one file per group ----

// "accounts.signIn", "accounts.signOut", "accounts.status"
boost::asio::awaitable<RpcResult> sign_in_account(Call& call);
boost::asio::awaitable<RpcResult> sign_out_account(Call& call);
boost::asio::awaitable<RpcResult> account_status(Call& call);

// "accounts.add", "accounts.rename", "accounts.remove"
RpcResult add_claude_account(Call& call);
RpcResult rename_claude_account(Call& call);
boost::asio::awaitable<RpcResult> remove_claude_account(Call& call);

// Unicode white space collapsed to one space between words; 1 to 80 characters.
Rpc<std::string> account_label(std::string_view text);

} // namespace lanternix::core
