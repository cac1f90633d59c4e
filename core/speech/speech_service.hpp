// The core's speech service: the speech library's service, made from the application data
// directory and the environment by the first speech request and kept for the life of the core,
// with what the core's speech methods keep beside it: the vocabulary file, the flags through
// which a running pause tidy-up can be cancelled, the dictation contexts fetched from the cloud
// and the Claude Code runners of the fast model.
#pragma once

#include "speech-kit/cancel.hpp"
#include "speech-kit/claude.hpp"
#include "speech-kit/service.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// The raw lists of a dictation context answer, before they are cleaned and cut.
struct RawContext {
  std::vector<std::string> team_words;
  std::vector<std::string> own_words;
  std::vector<speech::Pair> pairs;
};

struct CachedContext {
  RawContext lists;
  std::chrono::steady_clock::time_point arrived;
};

class SpeechService {
public:
  SpeechService(std::shared_ptr<speech::SpeechService> kit, std::filesystem::path data_dir,
                std::optional<std::string> claude_override);

  speech::ModelsState& models() const { return *kit_->models; }
  const std::shared_ptr<speech::SpeechService>& kit() const { return kit_; }

  const std::filesystem::path data_dir;
  const std::filesystem::path vocabulary_file;
  // LANTERNIX_SPEECH_CLAUDE: the program speech runs in place of the account's Claude Code.
  const std::optional<std::string> claude_override;
  speech::ClaudeRunnerCache claude_runners;

  // ---- the pause tidy-ups that a request may cancel, by recording id ----
  // Registers a new flag for the id, replacing (not cancelling) an earlier one.
  std::shared_ptr<speech::CancelFlag> register_tidy(const std::string& id);
  void unregister_tidy(const std::string& id);
  // Cancels the id's flag; false when none is registered.
  bool cancel_tidy(const std::string& id);

  // ---- dictation contexts by account and scope ----
  std::optional<CachedContext> cached_context(const std::string& key);
  void cache_context(const std::string& key, CachedContext entry);
  // Drops every account's entry of the scope.
  void forget_cached_context(const std::string& scope);

private:
  std::shared_ptr<speech::SpeechService> kit_;
  std::mutex tidy_mutex_;
  std::map<std::string, std::shared_ptr<speech::CancelFlag>> tidy_flags_;
  std::mutex context_mutex_;
  std::map<std::string, CachedContext> contexts_;
};

// The settings `create_speech_service` decides: the speech directory and download base from the
// environment, the built-in model sets, the library beside the program.
speech::ServiceSetup speech_setup_from_environment();

// The core's service on these settings, with the core's data directory and Claude Code override.
std::shared_ptr<SpeechService> make_core_speech_service(Core& core, speech::ServiceSetup setup);

// The core's service, created on first use; concurrent first requests create it once.
std::shared_ptr<SpeechService> core_speech_service(Core& core);

} // namespace lanternix::core
