// Switching the workspace a screen shows ("ws.switch").
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

// Makes the workspace current for the calling screen (the desktop window without one), pulls a
// team workspace once, emits "workspace" and "tree" in it, and answers its tree. Refuses an
// unknown id ("not_found"), a team workspace while signed out ("signed_out") and a workspace of
// another account ("forbidden"); a refused switch changes nothing and stores nothing.
boost::asio::awaitable<RpcResult> ws_switch(std::shared_ptr<Core> core, RequestScope scope,
                                            std::string id);

} // namespace lanternix::core
