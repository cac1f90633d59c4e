/*
 * Maps a SpeechError to the reply a client sees. error_reply asks three separate switches over the
 * kind for the status, the code word and the sentence, then hands them to failure_reply, which
 * builds the body. Nothing is kept between calls. A new kind needs a case in each switch, or it
 * goes out as 500, "speech" and an empty message.
 */
#include "speech-kit/reply.hpp"

#include "base/language.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace lanternix::speech {

SpeechReply ok_reply(boost::json::value body) {
  return {200, std::move(body)};
}

SpeechReply failure_reply(std::uint16_t status, std::string code, std::string message) {
  return {status, boost::json::object{{"error", std::move(code)}, {"message", std::move(message)}}};
}

std::string in_language(std::string_view chinese, std::string_view english) {
  // The chosen view is copied, so the result may outlive both arguments.
  return std::string(base::language_is_english() ? english : chinese);
}

// Kinds share statuses, so the status alone does not name the error: 409 is NotInstalled or
// Superseded, 429 is Busy or TooManyPauses, 503 is TooManyRecordings or Unavailable. error_code
// tells them apart.
std::uint16_t error_status(const SpeechError& error) {
  switch (error.kind) {
  case SpeechError::Kind::NotInstalled:
  case SpeechError::Kind::Superseded:
    return 409;
  case SpeechError::Kind::NoRecording:
    return 404;
  case SpeechError::Kind::Busy:
  case SpeechError::Kind::TooManyPauses:
    return 429;
  case SpeechError::Kind::TooManyRecordings:
  case SpeechError::Kind::Unavailable:
    return 503;
  case SpeechError::Kind::TooLong:
    return 413;
  case SpeechError::Kind::Empty:
    return 422;
  case SpeechError::Kind::NotInThisBuild:
    return 501;
  }
  return 500;
}

std::string error_code(const SpeechError& error) {
  switch (error.kind) {
  case SpeechError::Kind::NotInstalled:
    return "not_installed";
  case SpeechError::Kind::NoRecording:
    return "no_recording";
  case SpeechError::Kind::Busy:
    return "busy";
  case SpeechError::Kind::TooManyRecordings:
    // The code word differs from the enumerator here and for TooManyPauses and Superseded. It goes
    // out in the reply, so renaming a kind must leave it alone.
    return "too_many_streams";
  case SpeechError::Kind::TooManyPauses:
    return "too_many";
  case SpeechError::Kind::Superseded:
    return "cancelled";
  case SpeechError::Kind::TooLong:
    return "too_long";
  case SpeechError::Kind::Empty:
    return "empty";
  case SpeechError::Kind::Unavailable:
    return "unavailable";
  case SpeechError::Kind::NotInThisBuild:
    return "not_in_this_build";
  }
  return "speech";
}

std::string error_message(const SpeechError& error) {
  switch (error.kind) {
  case SpeechError::Kind::NotInstalled:
    return "This computer needs the speech model first.";
  case SpeechError::Kind::NoRecording:
    return "That recording is no longer open.";
  case SpeechError::Kind::Busy:
    return "One piece at a time.";
  case SpeechError::Kind::TooManyRecordings:
    return "Other recordings are being written down: this one is written down when you stop.";
  case SpeechError::Kind::TooManyPauses:
    return "That is a lot of pauses: the rest is tidied up when you stop.";
  case SpeechError::Kind::Superseded:
    return "New speech came in.";
  case SpeechError::Kind::TooLong:
    // Whole-number division drops the remainder: 180 seconds gives 3 minutes, and so does 200.
    return fmt::format("Keep a recording under {} minutes.", error.seconds / 60);
  case SpeechError::Kind::Empty:
    return "The recording is empty.";
  case SpeechError::Kind::Unavailable:
    // The text lands inside a sentence, unlike that of NotInThisBuild below, which is the whole
    // message.
    return fmt::format("Voice input is not available right now ({}). Type your message instead.",
                       error.text);
  case SpeechError::Kind::NotInThisBuild:
    return error.text;
  }
  return {};
}

SpeechReply error_reply(const SpeechError& error) {
  return failure_reply(error_status(error), error_code(error), error_message(error));
}

} // namespace lanternix::speech
