// Where the window tests find the programs they start: in the build folder they were built in
// (testing/harness/build_locations.hpp), the shipped ones in its bin/, the test driver and its
// next release's build in its tests/.
#pragma once

#include "testing/harness/build_locations.hpp"

#include <string>

namespace lanternix::app::testing {

inline const std::string program_path = lanternix::testing::built_program("lanternix").string();
inline const std::string lanx_path = lanternix::testing::built_program("lanx").string();
inline const std::string probe_path =
    (lanternix::testing::build_root() / "tests" / "lanternix-probe").string();
inline const std::string next_probe_path =
    (lanternix::testing::build_root() / "tests" / "lanternix-probe-next").string();

} // namespace lanternix::app::testing
