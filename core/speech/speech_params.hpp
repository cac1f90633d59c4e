// Reading the speech methods' parameters and turning the speech service's replies into answers.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "speech-kit/reply.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

// "device:{screen}" for a tablet's request, else "window:{screen}" with the "screen" parameter
// or "main"; screen ids keep ASCII letters, digits, '-', ':' and '_', at most 80 of them.
std::string speech_owner_key(const RequestScope& scope, const boost::json::value& params);

// "id": 1 to 64 ASCII letters and digits, else "bad_request" "missing id".
Rpc<std::string> recording_id_param(const boost::json::value& params);

// "pcm" as 16-bit samples: standard Base64 with its padding, else URL-safe Base64 without it;
// none when neither reads. A missing "pcm" gives no samples.
std::optional<std::vector<std::int16_t>> pcm_param(const boost::json::value& params);

// "tidy": false only for the JSON boolean false.
bool tidy_param(const boost::json::value& params);

// The 400 "bad_audio" reply with the method's message in the user's language.
speech::SpeechReply bad_audio_reply(bool whole_clip);

// 2xx: the body; otherwise an error with the body's "error" (else "speech") and "message", and
// data {"status", "team" when the body has one}.
RpcResult speech_answer(speech::SpeechReply reply);

} // namespace lanternix::core
