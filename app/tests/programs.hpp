// Where the window tests find the programs they start. Defined in a file generated in each build
// folder, so that the tests' compiled code names no path of one clone.
#pragma once

namespace lanternix::app::testing {

extern const char* const program_path;
extern const char* const probe_path;
extern const char* const next_probe_path;
extern const char* const lanx_path;

} // namespace lanternix::app::testing
