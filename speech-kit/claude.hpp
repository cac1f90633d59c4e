// The Claude Code program as the fast model of speech input: one long-lived child per system
// prompt, talking stream-json (one JSON message per line) on its standard input and output.
//
// A child answers many questions: after each answer it is sent "/clear", whose own answer is not
// waited for but thrown away at the start of the next question. Questions with the same system
// prompt take turns; different prompts run on different children, at most four of them while
// one is idle (the least recently used idle one is ended for a fifth). A question has 30 s in
// all; a child that breaks is replaced once within that time. Children unused for ten minutes
// are ended by the runner's idle thread.
//
// Runners are kept for the life of the speech service by `ClaudeRunnerCache`, one per program,
// model and environment, so workspaces on the same account share their children.
#pragma once

#include "speech-kit/fast_model.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanternix::speech {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

struct SpeechClaudeSettings {
  std::string program;
  EnvironmentPairs environment; // sorted by name, then value
  std::string model;
};

// The environment sorted; the model "haiku" unless one is given.
SpeechClaudeSettings speech_claude_settings(std::string program, EnvironmentPairs environment,
                                            std::optional<std::string> model);

struct ClaudeRunnerLimits {
  std::chrono::milliseconds time_limit{30000}; // one question, retries included
  std::chrono::milliseconds idle_limit{600000};
  std::chrono::milliseconds idle_period{30000};
  std::size_t most_sessions = 4;
};

struct ClaudeSession;

class ClaudeCodeRunner final : public FastModel {
public:
  // `directory` is the children's working folder, created when missing.
  ClaudeCodeRunner(std::string program, EnvironmentPairs environment,
                   std::filesystem::path directory, std::string model,
                   ClaudeRunnerLimits limits = {});
  ClaudeCodeRunner(const ClaudeCodeRunner&) = delete;
  ClaudeCodeRunner& operator=(const ClaudeCodeRunner&) = delete;
  ~ClaudeCodeRunner() override;

  std::expected<std::string, FastModelError> ask(const std::string& system, const std::string& user,
                                                 const CancelFlag& cancel) override;
  void prewarm(const std::string& system) override;

  // Ends the children unused for the idle limit; the idle thread calls it every period.
  void sweep_idle();
  // Children running now.
  std::size_t children() const;

  const std::string& program() const { return program_; }
  const EnvironmentPairs& environment() const { return environment_; }
  const std::string& model() const { return model_; }
  const ClaudeRunnerLimits& limits() const { return limits_; }

private:
  std::shared_ptr<ClaudeSession> session_for(const std::string& system);

  const std::string program_;
  const EnvironmentPairs environment_;
  const std::filesystem::path directory_;
  const std::string model_;
  const ClaudeRunnerLimits limits_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<ClaudeSession>> sessions_;
};

// Starts the idle thread "speech-claude-idle" of the runner; it ends once the runner is gone.
void start_idle_sweeps(const std::shared_ptr<ClaudeCodeRunner>& runner);

class ClaudeRunnerCache {
public:
  // The runner of these settings, made on first use. `override_program`, when given, is run in
  // place of the settings' program (the key keeps the settings' program).
  std::shared_ptr<ClaudeCodeRunner> runner_for(const SpeechClaudeSettings& settings,
                                               const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& override_program,
                                               ClaudeRunnerLimits limits = {});

private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ClaudeCodeRunner>> runners_;
};

// The arguments of a child with this model and system prompt.
std::vector<std::string> claude_arguments(const std::string& model, const std::string& system);

} // namespace lanternix::speech
