// "agent.file": one regular file of a conversation's folder, handed to the desktop (open, show in
// the file manager, save a copy elsewhere), read as an image preview, or sent whole to a tablet.
//
// Every path the caller names is resolved to its canonical form (links, "." and ".." followed)
// and must lie inside the canonical conversation folder, component by component, and be a regular
// file: a link inside the folder that points elsewhere is refused like a path that walks out of
// it. Nothing here changes the folder; "save" writes only the destination the user picked.
// Previews take images up to 8 MiB, downloads files up to 48 MiB, whoever asks.
#pragma once

#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The MIME type of the text after the last "." of the whole text (ASCII letters lowered);
// "application/octet-stream" for an extension not in the table or no "." at all.
std::string mime_for_name(std::string_view name);

// params {"tabId", "path", "action"?}; the action is "open" unless it is a text.
boost::asio::awaitable<RpcResult> agent_file(std::shared_ptr<Core> core, boost::json::value params);

} // namespace lanternix::core
