// "tabs.title": a short name for what a query tab's statement is about, asked of a small fast
// model (Claude Code with the haiku alias, or the workspace's custom endpoint), cleaned to at most
// 16 characters; the statement's first words whenever no model answers usably. Stores nothing
// and emits nothing.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The model's answer as a title: its first non-blank line without labels, quotes, closing
// punctuation and double quotes, white space collapsed, at most 16 characters; none when nothing
// is left.
std::optional<std::string> clean_title(std::string_view answer);

// The statement's words joined by one space; over 16 characters its first 15 and "…".
std::string statement_title(std::string_view statement);

boost::asio::awaitable<RpcResult> generate_tab_title(std::shared_ptr<Core> core, RequestScope scope,
                                                     boost::json::value params,
                                                     std::chrono::milliseconds limit);

} // namespace lanternix::core
