// The core's speech service: the speech library's service, made from the application data
// directory and the environment by the first speech request and kept for the life of the core.
#pragma once

#include "speech-kit/service.hpp"

#include <filesystem>
#include <memory>

namespace lanternix::core {

struct Core;

class SpeechService {
public:
  explicit SpeechService(std::shared_ptr<speech::SpeechService> kit) : kit_(std::move(kit)) {}

  speech::ModelsState& models() const { return *kit_->models; }
  const std::shared_ptr<speech::SpeechService>& kit() const { return kit_; }

private:
  std::shared_ptr<speech::SpeechService> kit_;
};

// The settings `create_speech_service` decides: the speech directory and download base from the
// environment, the built-in model sets, the library beside the program.
speech::ServiceSetup speech_setup_from_environment();

// The core's service, created on first use; concurrent first requests create it once.
std::shared_ptr<SpeechService> core_speech_service(Core& core);

} // namespace lanternix::core
