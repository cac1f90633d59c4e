// Streaming recognition: a recording opened while the engine has its streaming recogniser.
//
// Two recognisers hear the same audio. The streaming one takes every piece at once and gives a
// running text with punctuation to show while the user speaks; the detector cuts the audio into
// stretches, each becomes a part holding the streaming text heard meanwhile, and a writer
// thread of the recording writes each part down with the whole-utterance recognisers (the
// English pass given the user's words as hotwords), which gives the part its final text. The
// piece answer shows final texts where they exist and the streaming text elsewhere; the
// finished text is made of final texts only.
#pragma once

#include "speech-kit/recording.hpp"

#include <memory>
#include <span>
#include <string>

namespace lanternix::speech {

// The streaming mode of `open_recording`; `words` become the English pass's hotwords.
EngineResult<std::unique_ptr<EngineRecording>>
open_streaming_recording(const std::shared_ptr<SpeechEngine>& engine, StreamingSlot& slot,
                         std::span<const std::string> words);

// The byte length of the longest common prefix of two texts, in whole characters.
std::size_t common_prefix_bytes(std::string_view a, std::string_view b);

} // namespace lanternix::speech
