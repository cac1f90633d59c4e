// Keys given twice in a JSON object text. Boost.JSON keeps only the last of them when it builds a
// value, so a reader that must refuse such a text asks here first, on the text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::base {

enum class KeyDepth {
  top, // only the members of the outermost object
  any, // the members of every object, however deeply nested
};

// The first key that appears twice within one object, at the depth asked for. None when every
// key is unique there, or the text is not JSON at all (the parse that follows says so).
std::optional<std::string> duplicate_json_key(std::string_view text, KeyDepth depth);

} // namespace lanternix::base
