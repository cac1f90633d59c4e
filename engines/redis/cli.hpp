// Console text of a Redis tab: one command per line, each written with the quoting of the Redis
// command-line client.
//
// A command line is a piece between line feeds, trimmed of Unicode white space; empty pieces
// and pieces starting with "#" or "//" are comments. `split_redis_args` reads one line into its
// arguments: unquoted words, double-quoted words with the escapes \n \r \t \b \a \xHH, and
// single-quoted words where only \' is an escape. Quoting errors are Parse errors.
#pragma once

#include "engines/redis/resp_reply.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// The command lines of a console text, trimmed, comments left out, in order.
std::vector<std::string> command_lines(std::string_view text);

// The text without the characters of Unicode's White_Space property at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The arguments of one line, or Parse "closing quote must be followed by a space" or
// "unbalanced quotes".
EngineResult<RespArgs> split_redis_args(std::string_view line);

} // namespace lanternix::engines
