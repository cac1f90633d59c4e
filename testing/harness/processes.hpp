// The processes of this computer as /proc shows them, for tests that check that a child is gone.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace lanternix::testing {

// The processes whose working folder is `folder` or below it, also when it has been deleted
// since.
std::vector<pid_t> processes_working_in(const std::filesystem::path& folder);

// The children of `parent` whose name (as /proc shows it, at most 15 bytes) starts with `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name);

// What each descriptor of the process above standard error refers to, as /proc reads it: a
// path, or "socket:[inode]", "pipe:[inode]", "anon_inode:[kind]". Empty when the process is gone.
std::map<int, std::string> open_descriptors(pid_t pid);

// Whether the process exists and has not ended (a zombie waiting to be reaped has ended).
bool process_runs(pid_t pid);

} // namespace lanternix::testing
