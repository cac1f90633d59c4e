#include "core/speech/speech_service.hpp"

#include "cloud/addresses.hpp"
#include "core/core.hpp"
#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/locations.hpp"

#include <fmt/format.h>

namespace lanternix::core {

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

std::shared_ptr<SpeechService> core_speech_service(Core& core) {
  return core.speech.get_or_init([] {
    return std::make_shared<SpeechService>(
        speech::make_speech_service(speech_setup_from_environment()));
  });
}

} // namespace lanternix::core
