/*
 * Builds the core's speech service on first use and keeps two maps beside the speech library's
 * service: cancel flags by recording id and fetched contexts by key. Each map has its own mutex,
 * held only for the map work, so tidy-ups and context lookups do not block each other. A tidy-up
 * registers its flag, another request may cancel it by id, and unregistering removes it.
 */
#include "core/speech/speech_service.hpp"

#include "cloud/addresses.hpp"
#include "core/core.hpp"
#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/locations.hpp"

#include <fmt/format.h>

namespace lanternix::core {

// The vocabulary path must come from the member, because the parameter of the same name has
// already been moved from; data_dir therefore has to stay declared before vocabulary_file.
SpeechService::SpeechService(std::shared_ptr<speech::SpeechService> kit,
                             std::filesystem::path data_dir,
                             std::optional<std::string> claude_override)
    : data_dir(std::move(data_dir)), vocabulary_file(this->data_dir / "speech-vocabulary.json"),
      claude_override(std::move(claude_override)), kit_(std::move(kit)) {}

std::shared_ptr<speech::CancelFlag> SpeechService::register_tidy(const std::string& id) {
  auto flag = speech::CancelFlag::make();
  std::lock_guard lock(tidy_mutex_);
  tidy_flags_[id] = flag;
  return flag;
}

void SpeechService::unregister_tidy(const std::string& id) {
  std::lock_guard lock(tidy_mutex_);
  tidy_flags_.erase(id);
}

bool SpeechService::cancel_tidy(const std::string& id) {
  std::lock_guard lock(tidy_mutex_);
  auto found = tidy_flags_.find(id);
  if (found == tidy_flags_.end()) {
    return false;
  }
  // The flag stays registered after a cancel, so a second cancel before unregister_tidy also
  // returns true.
  found->second->cancel();
  return true;
}

std::optional<CachedContext> SpeechService::cached_context(const std::string& key) {
  std::lock_guard lock(context_mutex_);
  auto found = contexts_.find(key);
  // Returns a copy that stays valid after the lock is released. No age is checked here; the
  // entry's arrival time lets the caller judge it.
  return found == contexts_.end() ? std::nullopt : std::optional(found->second);
}

void SpeechService::cache_context(const std::string& key, CachedContext entry) {
  std::lock_guard lock(context_mutex_);
  contexts_[key] = std::move(entry);
}

void SpeechService::forget_cached_context(const std::string& scope) {
  // Keys must end in a zero byte and the scope. The zero byte keeps scope "a" from also dropping
  // scope "b-a", and it is built by count because the literal "\0" would convert to an empty
  // string.
  const std::string suffix = std::string(1, '\0') + scope;
  std::lock_guard lock(context_mutex_);
  std::erase_if(contexts_, [&](const auto& entry) { return entry.first.ends_with(suffix); });
}

speech::ServiceSetup speech_setup_from_environment() {
  speech::ServiceSetup setup;
  setup.speech_dir = speech::speech_dir_from_environment();
  setup.current = speech::current_builtin_manifest();
  setup.previous = speech::previous_builtin_manifest();
  setup.download_base = speech::download_base_from_environment(
      fmt::format("{}/downloads/speech/", cloud::default_site_base));
  setup.library_folder = speech::default_sherpa_folder();
  return setup;
}

std::shared_ptr<SpeechService> make_core_speech_service(Core& core, speech::ServiceSetup setup) {
  return std::make_shared<SpeechService>(speech::make_speech_service(std::move(setup)),
                                         core.data_dir,
                                         speech::env_override("LANTERNIX_SPEECH_CLAUDE"));
}

std::shared_ptr<SpeechService> core_speech_service(Core& core) {
  // The environment is read inside the initialiser, so changes made after the first use do not
  // reach this core's service.
  return core.speech.get_or_init(
      [&core] { return make_core_speech_service(core, speech_setup_from_environment()); });
}

} // namespace lanternix::core
