// Replies as the console shows them: one JSON cell, and the text the Redis command-line client
// would print ("(integer) 3", "(nil)", numbered array elements, quoted and escaped bulks).
#pragma once

#include "engines/redis/resp_reply.hpp"

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace lanternix::engines {

// Simple: its text; Error: "(error) {}"; Integer: a safe integer or its digits; Bulk: null or
// `bytes_cell`; Array: null or its `resp_render` text; Double: `float_cell`; Boolean: itself.
boost::json::value resp_cell(const RespReply& reply);

// The reply's lines joined with "\n".
std::string resp_render(const RespReply& reply);

// A bulk's bytes inside their double quotes: escaped character by character when they are
// UTF-8, byte by byte otherwise.
std::string escape_bulk(std::string_view bytes);

} // namespace lanternix::engines
