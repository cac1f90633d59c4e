// What every piece of speech work answers, and the service's errors with the replies they become.
//
// A reply is a status with the meaning of an HTTP status and a JSON body: the result for 2xx,
// {"error": code, "message": text} otherwise. The core turns it into its answer or its error;
// the front end reads the status back from the error's data to choose its fallbacks. The
// messages here are English only, whatever the user's language.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::speech {

struct SpeechReply {
  std::uint16_t status = 200;
  boost::json::value body;
};

SpeechReply ok_reply(boost::json::value body);

// The status with {"error": code, "message": message}.
SpeechReply failure_reply(std::uint16_t status, std::string code, std::string message);

// The English text when the interface is in English, else the Chinese one; read when called.
std::string in_language(std::string_view chinese, std::string_view english);

struct SpeechError {
  enum class Kind {
    NotInstalled,      // 409 "not_installed"
    NoRecording,       // 404 "no_recording"
    Busy,              // 429 "busy"
    TooManyRecordings, // 503 "too_many_streams"
    TooManyPauses,     // 429 "too_many"
    Superseded,        // 409 "cancelled"
    TooLong,           // 413 "too_long", with `seconds`
    Empty,             // 422 "empty"
    Unavailable,       // 503 "unavailable", with `text`
    NotInThisBuild,    // 501 "not_in_this_build", with `text`
  };
  Kind kind;
  std::uint32_t seconds = 0; // TooLong: the longest recording
  std::string text;          // Unavailable: what is in the way; NotInThisBuild: the message

  static SpeechError too_long(std::uint32_t seconds) { return {Kind::TooLong, seconds, {}}; }
  static SpeechError unavailable(std::string text) {
    return {Kind::Unavailable, 0, std::move(text)};
  }
  static SpeechError not_in_this_build(std::string text) {
    return {Kind::NotInThisBuild, 0, std::move(text)};
  }
};

std::uint16_t error_status(const SpeechError& error);
std::string error_code(const SpeechError& error);
std::string error_message(const SpeechError& error);

// The status of the kind and {"error": code, "message": text}.
SpeechReply error_reply(const SpeechError& error);

} // namespace lanternix::speech
