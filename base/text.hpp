// Small text helpers used across libraries.
#pragma once

#include <string>
#include <string_view>

namespace lanternix::base {

// White space as Unicode's ASCII subset defines it (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);

// Replaces each "{}" in order with the next argument; extra placeholders stay as they are.
std::string format_placeholders(std::string_view templ, std::initializer_list<std::string_view> args);

} // namespace lanternix::base
