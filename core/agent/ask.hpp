// The list of a workspace's full-screen conversations and their titles, pins and archive flags.
// A conversation idle for more than seven days (and not pinned) is archived when the list is
// read.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/json/value.hpp>

namespace lanternix::core {

struct Core;

// "ask.list": the summaries, pinned first, then the most recently changed.
RpcResult list_ask_chats(Core& core, const RequestScope& scope, const boost::json::value& params);
// "ask.update": {} or not_found when nothing changed.
RpcResult update_ask_chat(Core& core, const RequestScope& scope, const boost::json::value& params);

} // namespace lanternix::core
