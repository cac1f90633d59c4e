/*
 * Builds short English lines from the counts in a tool's JSON answer. Counts are read leniently
 * from a number or an array's length: a missing member or one of another type becomes zero or no
 * length, not an error.
 */
#include "cli/summary_line.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <optional>

namespace lanternix::cli {

namespace json = boost::json;

namespace {

// An empty array gives 0 and a missing or different member gives nothing, so callers can tell the
// two apart.
std::optional<std::size_t> length_of(const json::value& answer, std::string_view key) {
  const auto* object = answer.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  return member && member->is_array() ? std::optional(member->get_array().size()) : std::nullopt;
}

} // namespace

std::uint64_t count_at(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_number()) {
    return 0;
  }
  const double number = member->to_number<double>();
  // The fraction is dropped, so 2.9 gives 2; negative numbers and NaN fail the comparison and give
  // 0.
  return number > 0 ? static_cast<std::uint64_t>(number) : 0;
}

std::string count_words(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string connections_summary(const json::value& answer) {
  return count_words(length_of(answer, "connections").value_or(0), "connection", "connections");
}

std::string describe_summary(const json::value& answer) {
  // The first member found decides the wording. The test is for presence, not size, so an empty
  // list still gives "0 objects".
  if (auto objects = length_of(answer, "objects")) {
    return count_words(*objects, "object", "objects");
  }
  // The patterns only select this case; the number comes from sampledKeys.
  if (length_of(answer, "keyPatterns")) {
    return count_words(count_at(answer, "sampledKeys"), "key", "keys") + " sampled";
  }
  if (auto columns = length_of(answer, "columns")) {
    return count_words(*columns, "column", "columns") + " · " +
           count_words(length_of(answer, "indexes").value_or(0), "index", "indexes");
  }
  if (auto fields = length_of(answer, "fields")) {
    return count_words(*fields, "field", "fields");
  }
  return "Structure";
}

std::string write_summary(std::uint64_t affected, std::uint64_t elapsed_ms) {
  return fmt::format("{} affected · {} ms", count_words(affected, "row", "rows"), elapsed_ms);
}

} // namespace lanternix::cli
