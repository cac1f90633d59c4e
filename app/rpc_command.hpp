// The request command `rpc`: {method, params} from the page, answered with the JSON text of the
// dispatcher's answer or of its `RpcError`.
//
// A request waits for the boot slot: a failed boot is restarted by the first request that finds
// it, a failure answers "boot" with its text, and a program that is exiting answers "boot"
// "Lanternix is shutting down". A request that names a file to write must name one the user
// chose in a save dialog of this window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <memory>
#include <string>

namespace lanternix::app {

struct Shell;

// The JSON text of the command's result, or the text its call is rejected with: the JSON text of
// an `RpcError`, or the command layer's own argument error.
using CommandReply = std::expected<std::string, std::string>;

boost::asio::awaitable<CommandReply> rpc_command(std::shared_ptr<Shell> shell,
                                                 boost::json::value args);

} // namespace lanternix::app
