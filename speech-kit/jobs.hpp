// The recordings' work behind "speech.open", "speech.piece", "speech.finish", "speech.cancel" and
// "speech.transcribe", and of the pause tidy-up behind "speech.tidy", run as blocking jobs. Each
// answers a reply: 200 with its result, or the reply of a service error.
//
// A recording belongs to the owner key that opened it (one open per owner, three in all); its
// engine recording is taken out of it while a piece is fed, so a second piece or a finish in the
// meantime is told "busy" instead of waiting. At most 180 s plus 3 s of audio go into one
// recording or one clip.
#pragma once

#include "speech-kit/service.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lanternix::speech {

SpeechReply open_recording_job(ModelsState& state, const std::string& owner,
                               DictationContext context);
SpeechReply piece_job(ModelsState& state, const std::string& id, const std::string& owner,
                      std::span<const std::int16_t> samples);
SpeechReply finish_job(ModelsState& state, const std::string& id, const std::string& owner,
                       bool tidy);
// The pause tidy-up of the recording's settled text; `request` is the flag through which this
// request may be cancelled.
SpeechReply pause_tidy_job(ModelsState& state, const std::string& id, const std::string& owner,
                           std::shared_ptr<CancelFlag> request);
SpeechReply cancel_job(ModelsState& state, const std::string& id, const std::string& owner);
SpeechReply transcribe_job(ModelsState& state, std::span<const std::int16_t> samples,
                           const DictationContext& context, bool tidy);

// The most samples a recording or a clip may hold: the longest recording plus 3 s.
std::uint64_t most_samples(const ServiceLimits& limits);

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_recording_id();

} // namespace lanternix::speech
