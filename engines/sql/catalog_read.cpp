/*
 * Turns loosely typed catalog cells into text, JSON or numbers; the text readers all go through
 * `catalog_cell`, so a missing column becomes null in one place.
 */
#include "engines/sql/catalog_read.hpp"

#include "engines/json_read.hpp"
#include "engines/value.hpp"

#include <limits>

namespace lanternix::engines {

const boost::json::value& catalog_cell(const boost::json::object& row, std::string_view key) {
  // Static because the function returns a reference, which must outlive the call.
  static const boost::json::value null_cell;
  const auto found = row.find(key);
  return found == row.end() ? null_cell : found->value();
}

std::optional<std::string> cell_text(const boost::json::object& row, std::string_view key) {
  return json_text(catalog_cell(row, key));
}

std::string cell_text_or_empty(const boost::json::object& row, std::string_view key) {
  return cell_text(row, key).value_or("");
}

boost::json::value cell_text_or_null(const boost::json::object& row, std::string_view key) {
  auto text = cell_text(row, key);
  if (!text) {
    return nullptr;
  }
  return boost::json::value(*text);
}

boost::json::value u64_or_null(std::optional<std::uint64_t> n) {
  if (!n) {
    return nullptr;
  }
  return u64_cell(*n);
}

double pg_estimate(const boost::json::value& cell) {
  return cell.is_number() ? cell.to_number<double>() : -1.0;
}

std::uint64_t estimate_rows(double estimate) {
  // Negated so that NaN, which fails every comparison, gives 0 just as -1 does.
  if (!(estimate >= 0)) {
    return 0;
  }
  // The bound is 2^64, exact as a double; casting it or anything larger would be undefined.
  if (estimate >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(estimate);
}

} // namespace lanternix::engines
