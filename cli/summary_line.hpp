// lanx's own words for what a tool answered. A tool's "summary" is written in the language the
// Lanternix window shows; lanx writes English, as all of its texts are, whatever the window
// shows, so a script or a terminal reads the same lines under either language.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::cli {

// The member `key` of an object as a count: a number of at least 0, else 0.
std::uint64_t count_at(const boost::json::value& value, std::string_view key);

// "1 connection", "3 connections": the number and the word for it.
std::string count_words(std::uint64_t count, std::string_view one, std::string_view many);

// `lanx ls`: the connections listed.
std::string connections_summary(const boost::json::value& answer);

// `lanx describe`: the objects, the key patterns sampled, or an object's columns and indexes
// (or fields), as the answer holds them.
std::string describe_summary(const boost::json::value& answer);

// `lanx exec`: "3 rows affected · 12 ms", the rows and the statements' own time summed.
std::string write_summary(std::uint64_t affected, std::uint64_t elapsed_ms);

} // namespace lanternix::cli
