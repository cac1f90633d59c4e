// The request methods of the vendor account: "account.signIn", "account.signOut",
// "account.signOutPlan" and "account.freshen".
#pragma once

#include "core/dispatch.hpp"

namespace lanternix::core {

void add_account_methods(MethodTable& table);
// The Admin's team methods (team_admin_methods.cpp); add_account_methods adds them.
void add_team_admin_methods(MethodTable& table);

} // namespace lanternix::core
