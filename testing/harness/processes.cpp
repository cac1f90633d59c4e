#include "testing/harness/processes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

std::string proc_folder(pid_t pid) {
  return "/proc/" + std::to_string(pid);
}

// The processes of this computer now: the numbered folders of /proc.
std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      ids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return ids;
}

// The fields of /proc/{pid}/stat the tests ask about.
struct ProcessStat {
  std::string name; // at most 15 bytes
  char state = 0;   // 'Z' for a zombie waiting to be reaped
  pid_t parent = 0;
};

// None when the process does not exist (any more).
std::optional<ProcessStat> read_stat(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::ifstream stat(proc_folder(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, the state follows the
  // last ')'.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
    return std::nullopt;
  }
  ProcessStat found{line.substr(open + 1, close - open - 1), line[close + 2]};
  std::istringstream(line.substr(close + 3)) >> found.parent;
  return found;
}

} // namespace

std::vector<pid_t> processes_working_in(const fs::path& folder) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    std::error_code unreadable;
    const auto cwd = fs::read_symlink(proc_folder(pid) + "/cwd", unreadable);
    if (!unreadable && cwd.string().starts_with(folder.string())) {
      found.push_back(pid);
    }
  }
  return found;
}

std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    const auto stat = read_stat(pid);
    if (stat && stat->parent == parent && stat->name.starts_with(name)) {
      found.push_back(pid);
    }
  }
  return found;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> open;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc_folder(pid) + "/fd", ec)) {
    const std::string name = entry.path().filename().string();
    const int fd = std::atoi(name.c_str());
    if (fd <= 2) {
      continue;
    }
    std::error_code unreadable;
    const auto target = fs::read_symlink(entry.path(), unreadable);
    if (!unreadable) { // a descriptor closed while the folder was read is passed over
      open.emplace(fd, target.string());
    }
  }
  return open;
}

bool process_runs(pid_t pid) {
  const auto stat = read_stat(pid);
  return stat && stat->state != 'Z';
}

} // namespace lanternix::testing
