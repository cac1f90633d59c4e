// The member a new computer's pairing would bind it to, as this computer holds them. The code
// both screens show proves the device, not the person: the keys go to the member the record's
// `memberId` names, while its `memberEmail` is only the cloud's text. So the person approving
// reads the e-mail this computer first knew that id by (core/teams/members/member_emails.hpp) and
// the verified role of that id, and a record or member list whose e-mail for it names someone
// else is never confirmed.
#pragma once

#include "core/store/signed.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

struct PairingMember {
  std::string id;                       // the record's `memberId`, or mine when it names none
  std::optional<std::string> email;     // as first seen here; none when the list has no such member
  std::optional<std::string> role_name; // by the policy given; none when unknown
  bool admin = false; // the built-in role by that policy: the master key goes with the team key
  bool is_me = false;
  // Listed here under the e-mail first seen for it, which the record's own, when it carries one,
  // is too.
  bool as_listed = false;
};

// `policy` is the one the grant relies on (null when there is none).
PairingMember pairing_member(Core& core, const Workspace& workspace, const PolicyDoc* policy,
                             const boost::json::value& record);

} // namespace lanternix::core
