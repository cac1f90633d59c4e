// One run per workspace at a time: a claim on a workspace id in a set of running ids. A second
// claim on the same id is not held, and its run ends at once (skipped, not queued); the id leaves
// the set when the held claim goes, also when its coroutine is dropped half-way.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace lanternix::core {

class WorkspaceClaim {
public:
  WorkspaceClaim(std::mutex& mutex, std::set<std::string>& running, std::string workspace_id)
      : mutex_(mutex), running_(running), id_(std::move(workspace_id)) {
    std::lock_guard lock(mutex_);
    held_ = running_.insert(id_).second;
  }
  WorkspaceClaim(const WorkspaceClaim&) = delete;
  WorkspaceClaim& operator=(const WorkspaceClaim&) = delete;
  ~WorkspaceClaim() {
    if (held_) {
      std::lock_guard lock(mutex_);
      running_.erase(id_);
    }
  }
  bool held() const { return held_; }

private:
  std::mutex& mutex_;
  std::set<std::string>& running_;
  std::string id_;
  bool held_ = false;
};

} // namespace lanternix::core
