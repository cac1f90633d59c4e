// The request methods of the vendor account: "account.signIn", "account.signOut",
// "account.signOutPlan" and "account.freshen".
#pragma once

#include "core/dispatch.hpp"

namespace lanternix::core {

void add_account_methods(MethodTable& table);

} // namespace lanternix::core
