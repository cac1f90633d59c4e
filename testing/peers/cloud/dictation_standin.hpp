// The site's dictation service as the cloud stand-in answers it under "/api/dictation/{scope}":
// per account and scope the own words and learned corrections, and per scope other than
// "personal" the team's words with their version. Signed-in callers only; the cloud stand-in
// checks the bearer before handing a request here and records every request.
#pragma once

#include "testing/peers/http_connection.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace lanternix::testing {

struct DictationReply {
  unsigned status = 200;
  boost::json::value body;
};

struct DictationTeam {
  boost::json::array words; // {word, addedBy: {name}, addedAt}
  std::int64_t version = 1;
  bool can_edit = true;
};

struct DictationMine {
  boost::json::array words; // texts
  boost::json::array pairs; // {id, heard, meant, count, lastAt}
};

// Not locked: the cloud stand-in holds its own mutex around every call.
class DictationStandIn {
public:
  // The answer to a request of the account `user_id` (named `user_name`) whose path starts
  // with "/api/dictation/".
  DictationReply answer(const RecordedRequest& request, const std::string& user_id,
                        const std::string& user_name);

  DictationTeam& team(const std::string& scope) { return teams_[scope]; }
  DictationMine& mine(const std::string& user_id, const std::string& scope) {
    return mine_[{user_id, scope}];
  }

private:
  std::map<std::string, DictationTeam> teams_;
  std::map<std::pair<std::string, std::string>, DictationMine> mine_;
  std::uint64_t next_pair_ = 1;
};

} // namespace lanternix::testing
