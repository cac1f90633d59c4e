// A fast model that answers from a script: each question takes the next answer (the last one
// repeats), every question is recorded, and while held a question waits for release or its
// cancel flag.
#pragma once

#include "speech-kit/fast_model.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lanternix::speech::testing {

struct Asked {
  std::string system;
  std::string user;
};

class ScriptedModel final : public FastModel {
public:
  using Answer = std::expected<std::string, FastModelError>;
  explicit ScriptedModel(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  Answer ask(const std::string& system, const std::string& user,
             const CancelFlag& cancel) override {
    std::unique_lock lock(mutex_);
    asked_.push_back({system, user});
    changed_.notify_all();
    while (held_) {
      if (cancel.is_cancelled()) {
        return std::unexpected(FastModelError::cancelled());
      }
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    const std::size_t at = std::min(next_++, answers_.size() - 1);
    return answers_[at];
  }
  void prewarm(const std::string&) override {}

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` questions have come.
  void await_asked(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_.size() >= count; });
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

private:
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<Asked> asked_;
};

} // namespace lanternix::speech::testing
