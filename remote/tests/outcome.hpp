// The failure text of an outcome, for the tables that name the expected failure per case.
#pragma once

#include <expected>
#include <string>

namespace lanternix::remote {

// The failure's text, or `otherwise` when there was none.
template <typename T>
std::string failure_of(const std::expected<T, std::string>& outcome, std::string otherwise) {
  return outcome ? otherwise : outcome.error();
}

} // namespace lanternix::remote
