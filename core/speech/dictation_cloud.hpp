// The vendor cloud's dictation API and the dictation context a recording starts with.
//
// While a vendor account is signed in, the dictation vocabulary of a scope (a team id, or
// "personal") lives under "{site}/api/dictation/{scope}", every call carrying the account token
// as its bearer. The context (team words, own words, the most used learned corrections and the
// fast model) is fetched at each recording start with a short time limit and kept five minutes
// per account and scope; without an account, or when the cloud refuses the sign-in, it comes from
// the local vocabulary file. The context never fails: a failing cloud falls back to the last
// answer kept, else to empty lists.
#pragma once

#include "core/scope.hpp"
#include "core/speech/speech_service.hpp"
#include "speech-kit/reply.hpp"
#include "speech-kit/tidy.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

struct DictationOutcome {
  enum class Kind { Ok, SignedOut, Rejected, Unreachable };
  Kind kind = Kind::Unreachable;
  std::uint16_t status = 0;
  boost::json::value body; // Ok and Rejected: the body as JSON, null when it is not
};

// "/api/dictation/{scope}" with the scope percent-encoded.
std::string dictation_path(std::string_view scope);

struct DictationCall {
  std::string method;
  std::string site;
  std::string path; // from `dictation_path`
  std::string bearer;
  std::optional<boost::json::value> body;
  std::chrono::milliseconds limit{15000};
};

// Callers hand over a named call: g++ 12 destroys converted temporaries given to a coroutine
// twice.
boost::asio::awaitable<DictationOutcome> dictation_request(DictationCall call);

// The reply of an outcome that is not Ok.
speech::SpeechReply cloud_failure_reply(const DictationOutcome& outcome);

// The raw lists of a "/prompt" answer.
RawContext read_context_answer(const boost::json::value& body);
// Duplicates removed, corrections sorted by use and cut to 50.
speech::DictationContext build_context(const RawContext& lists,
                                       std::shared_ptr<speech::FastModel> runner);

// The context of the scope for a recording or a whole clip.
boost::asio::awaitable<speech::DictationContext>
fetch_dictation_words(Core& core, std::shared_ptr<SpeechService> service, std::string scope,
                      std::shared_ptr<speech::FastModel> runner);

// 1 to 64 ASCII letters, digits, '-' and '_': a team id that names a dictation scope, a
// correction's id that goes into a path.
bool is_plain_id(std::string_view id);

// The team id of the request's team workspace when it is a plain id, else "personal".
std::string dictation_scope(Core& core, const RequestScope& scope);

} // namespace lanternix::core
