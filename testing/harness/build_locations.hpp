// Where a test finds the checkout it was built from and the programs that build made. The paths
// live in one small file generated in each build folder rather than in the tests' compiled code,
// so that the compiler cache serves the tests of every clone alike.
#pragma once
#include <filesystem>
#include <string_view>

namespace lanternix::testing {

// The root of the checkout these tests were built from.
const std::filesystem::path& source_root();

// The root of the build folder these tests were built in.
const std::filesystem::path& build_root();

// A program this build made into its bin/ folder.
std::filesystem::path built_program(std::string_view name);

// The Claude Code program pinned in testing/npm.
std::filesystem::path claude_program();

} // namespace lanternix::testing
