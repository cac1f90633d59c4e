// Sharing one team connection beyond the roles: "conn.share" changes who it is shared with (with
// everyone, with chosen members, each read-only or read-write) and hands its keys to the new
// recipients; "conn.shareInfo" tells the sharing dialog who can use it and how.
//
// Only the connection's owner may do either; that is checked on this computer before anything
// is pulled or sent. The share document goes to the cloud sealed under the connection's write
// key, the keys as grants to the recipients' trusted devices. When someone loses access or is
// lowered to read-only, the connection (and its tunnel, when that lost a reader) gets new keys
// before the answer reports success, and the owner is told which passwords to change.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;
class MethodTable;

// params {id, all, members}; answers {rotated, changePasswords, waiting, connection}.
boost::asio::awaitable<RpcResult> conn_share(std::shared_ptr<Core> core, RequestScope scope,
                                             boost::json::value params);

// {id, name, envName, envProtected, tunnel, all, members, trusted, myCode, softReadOnly}.
boost::asio::awaitable<RpcResult> conn_share_info(std::shared_ptr<Core> core, RequestScope scope,
                                                  std::string id);

// "conn.share" and "conn.shareInfo".
void add_sharing_methods(MethodTable& table);

} // namespace lanternix::core
