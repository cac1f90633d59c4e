/*
 * Looks for a running Lanternix through the lock on its data folder, finds a program file that can
 * be run, and starts one as a detached process. The three functions share no state, so the caller
 * hands the path that was found to the start.
 */
#include "cli/launch.hpp"

#include "base/instance_lock.hpp"
#include "base/process.hpp"
#include "cli/profile.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace lanternix::cli {

namespace fs = std::filesystem;

namespace {

bool runnable(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

bool lanternix_running() {
  const Environment environment = environment_from_process();
  const auto folder = base::program_data_folder(environment.xdg_data_home, environment.home);
  // Without a data folder the answer is false, as there is no lock to look at.
  return folder && base::instance_lock_held(*folder);
}

std::optional<std::string> lanternix_program() {
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    if (const char* named = std::getenv("LANTERNIX_PROGRAM"); named != nullptr && *named != 0) {
      // A named program that cannot be run gives none; the search beside this executable is not
      // tried instead.
      return runnable(named) ? std::optional<std::string>(named) : std::nullopt;
    }
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  // For /opt/l/resources/lanx this tries /opt/l/resources/lanternix, then /opt/l/lanternix.
  for (const fs::path& candidate :
       {self.parent_path() / "lanternix", self.parent_path().parent_path() / "lanternix"}) {
    if (runnable(candidate)) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

bool start_detached(const std::string& program) {
  base::Command command;
  command.program = program;
  // The program is the person's own, opened as their desktop would open it: with their whole
  // environment, and none of lanx's open descriptors.
  command.environment = base::inherited_environment();
  command.out = base::Stdio::null;
  return base::start_detached(std::move(command));
}

} // namespace lanternix::cli
