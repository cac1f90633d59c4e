// The version of the next release (the next minor one), for the driver built as that release.
#include "core/app_handlers.hpp"

namespace lanternix::core {

std::string_view program_version() {
  return LANTERNIX_NEXT_VERSION;
}

} // namespace lanternix::core
