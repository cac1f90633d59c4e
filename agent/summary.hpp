// The one-line summaries of finished tool calls and the small text helpers the agent code shares.
//
// A tool result's output is taken from its content (`tool_output_value`) and summarised for the
// agent panel (`tool_end_summary`): a row count, a count of affected rows, an error text, and so
// on. Texts are cut by characters, never inside one; summary words follow the language flag.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::agent {

boost::json::value tool_output_value(const boost::json::value* content);
std::string tool_end_summary(std::string_view name, const boost::json::value& output, bool ok);
std::optional<std::string> result_object_summary(const boost::json::value& value);
std::string value_error_text(const boost::json::value& value);

// 1234567 gives "1,234,567".
std::string group_digits(std::uint64_t n);

// At most `max` characters (Unicode scalar values): a longer text keeps its first max − 1 and
// gains "…".
std::string truncate_chars(std::string_view text, std::size_t max);

} // namespace lanternix::agent
