// The dictation vocabulary of the request's scope as the settings show and edit it: the team's
// words (versioned, changed by the team's owners and admins), the user's own words and the
// learned corrections. While a vendor account is signed in they live in the cloud, otherwise (and
// when the cloud refuses the sign-in) in the local file. Every edit that succeeds answers the
// vocabulary read afresh, so the settings always show what is stored.
#pragma once

#include "core/speech/speech_service.hpp"
#include "speech-kit/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

// Who asks: the site and the account token (none when signed out), both read once.
struct VocabularyCaller {
  std::shared_ptr<SpeechService> service;
  std::string site;
  std::optional<std::string> token;
  std::string scope;
};

// The cloud's vocabulary answer as the settings read it.
boost::json::object cloud_vocabulary(const boost::json::value& body);

boost::asio::awaitable<speech::SpeechReply> read_vocabulary(VocabularyCaller caller);

// `kind` is "my-words", "team-words", "forget" or "promote".
boost::asio::awaitable<speech::SpeechReply>
edit_vocabulary(VocabularyCaller caller, std::string kind, boost::json::value params);

} // namespace lanternix::core
