#include "core/teams/account_methods.hpp"

#include "core/params.hpp"
#include "core/teams/session.hpp"
#include "core/teams/sign_in.hpp"
#include "core/teams/sign_out.hpp"

namespace lanternix::core {

namespace {

boost::asio::awaitable<RpcResult> sign_in(Call& call) {
  co_return co_await account_sign_in(call.core);
}

boost::asio::awaitable<RpcResult> sign_out(Call& call) {
  const bool remove_device = param_bool(call.params, "removeDevice", false);
  co_return co_await account_sign_out(call.core, remove_device);
}

boost::asio::awaitable<RpcResult> freshen(Call& call) {
  co_return co_await account_freshen(call.core);
}

} // namespace

void add_account_methods(MethodTable& table) {
  table.add("account.signIn", sign_in);
  table.add("account.signOut", sign_out);
  table.add_plain("account.signOutPlan", [](Call& call) { return account_sign_out_plan(*call.core); });
  table.add("account.freshen", freshen);
}

} // namespace lanternix::core
