#include "base/program_prefix.hpp"

namespace lanternix::base {

std::filesystem::path program_prefix() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return ".";
  }
  return program.parent_path().parent_path();
}

} // namespace lanternix::base
