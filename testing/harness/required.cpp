/*
 * Reads CI on each call; unset, "1" or "TRUE" count as false.
 */
#include "testing/harness/required.hpp"

#include <cstdlib>
#include <string_view>

namespace lanternix::testing {

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

} // namespace lanternix::testing
