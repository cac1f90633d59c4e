// JSON text as the front end would write it.
//
// Boost.JSON's own serializer prints doubles in exponent form ("1E0"); the pages and tests
// compare against JavaScript's JSON.stringify, so every JSON text we produce goes through here.
// Parsing stays with Boost.JSON.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace lanternix::base {

// Compact JSON text; numbers as JavaScript prints them (shortest round trip, "1e+21", "1e-7").
std::string to_json_text(const boost::json::value& value);

// A double as JavaScript's Number.prototype.toString prints it; NaN and infinities give "null"
// as JSON.stringify does.
std::string js_number_text(double number);

} // namespace lanternix::base
