// core/speech/: on-device speech input as the core offers it to the interface.
//
// The speech service of `Core`, created by the first speech request and kept for the run.
#pragma once

#include "core/set_once.hpp"

#include <memory>

namespace lanternix::core {

class SpeechService;

using SpeechCell = SetOnce<std::shared_ptr<SpeechService>>;

} // namespace lanternix::core
