// Readers of the members of a server's JSON answers, shared by the run, the browsing calls and
// the other operations. Every reader accepts any value and answers nothing (or null) for a
// member that is missing or of another shape.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lanternix::engines {

// The member of an object, or null for a missing member and for a value that is no object.
const boost::json::value* es_member(const boost::json::value& value, std::string_view key);

// A copy of the member, or JSON null.
boost::json::value es_member_or_null(const boost::json::value& value, std::string_view key);

// The member when it is a string.
std::optional<std::string_view> es_text_member(const boost::json::value& value,
                                               std::string_view key);

// A JSON integer of 0 or more; fractions and negative numbers give none.
std::optional<std::uint64_t> es_non_negative(const boost::json::value* value);

} // namespace lanternix::engines
