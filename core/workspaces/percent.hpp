// Three pure helpers shared by the cloud requests and the agent and MCP tools: the
// percent-encoding of one URL path segment or query value, and the clipping of texts and JSON
// values handed to an agent so that one huge cell cannot flood its context.
//
// None of them fails or holds state. Characters are Unicode scalar values counted on the UTF-8
// text; a clip never cuts a character in two.
#pragma once

#include "base/text.hpp"

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace lanternix::core {

// One URL path segment or query value, percent-encoded (base/text.hpp).
using base::url_encode;

// The text itself when it has at most `limit` characters, else its first `limit` characters
// followed by "…".
std::string truncate_chars(std::string_view text, std::size_t limit);

// Texts longer than 400 characters are cut to 400 and "…"; any other value whose compact JSON
// text exceeds 2000 bytes becomes a text holding that JSON text clipped to 2000 characters.
boost::json::value clip_json_value(const boost::json::value& value);

} // namespace lanternix::core
