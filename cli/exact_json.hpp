// Reading the JSON text of an answer with every number as the core wrote it.
//
// The core prints a double in its shortest form that reads back as the same double, and lanx
// prints it the same way; that only gives back the core's digits if the text was read back to
// exactly that double. Boost.JSON's own parser of this Boost release rounds some of them to a
// neighbouring double (632/7.0 came out as 90.28571428571428 where the core sent
// 90.28571428571429), so the doubles here are read with std::from_chars, which is exact. Whole
// numbers stay 64-bit integers, as Boost.JSON reads them.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace lanternix::cli {

// The value of one JSON text; `error` set (and null answered) when it is not one.
boost::json::value parse_exact(std::string_view text, boost::system::error_code& error);

} // namespace lanternix::cli
