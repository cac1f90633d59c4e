// A scripted recogniser behind the core's real speech service, for browser runs of dictation on
// a machine where no recognition model can be installed. Only a development run sets it up
// (LANTERNIX_ALLOW_ENV), and only when LANTERNIX_SPEECH_HEARS names the text it hears:
//   LANTERNIX_SPEECH_HEARS    what the recogniser writes down for every stretch of speech
//   LANTERNIX_SPEECH_LIBRARY  the folder of the speech library (libsherpa-onnx-c-api.so)
//   LANTERNIX_SPEECH_VAD      the Silero voice activity model, so that the real detector cuts
//                             the audio into stretches
// The detector's model is installed as a one-file model set in the speech folder, so the
// service reports itself ready and every recording runs through its real jobs and tidy-up.
#pragma once

#include <expected>
#include <string>

namespace lanternix::core {
struct Core;
}

namespace lanternix::testing {

// Gives the core the scripted service when the environment asks for it; nothing otherwise. The
// error says which setting is missing or what could not be prepared.
std::expected<void, std::string> install_scripted_speech(core::Core& core);

} // namespace lanternix::testing
