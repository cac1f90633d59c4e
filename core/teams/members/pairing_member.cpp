/*
 * Resolves a pairing record to one member, taking the role from the given policy and the e-mail
 * from local records. The cloud's e-mails are then only compared with the one kept here.
 */
#include "core/teams/members/pairing_member.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/members/member_emails.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/workspaces/spaces.hpp"

namespace lanternix::core {

PairingMember pairing_member(Core& core, const Workspace& workspace, const PolicyDoc* policy,
                             const boost::json::value& record) {
  PairingMember who;
  who.id = cloud_text(record, "memberId").value_or(workspace.me.member_id);
  who.is_me = who.id == workspace.me.member_id;
  who.role_name = policy_role_name(workspace, policy, who.id);
  const PolicyRole* role = policy ? find_role(*policy, who.id) : nullptr;
  // Without a policy, or a role in it for this id, admin stays false.
  who.admin = role && role->builtin;
  const MemberRec* member = find_member(workspace, who.id);
  if (member) {
    // Set before the comparisons below, which dereference it. An id never noted falls back to its
    // listed e-mail, so the first comparison then holds by itself.
    who.email = first_seen_email(core, workspace.id, who.id).value_or(member->email);
    auto same_person = [&](std::string_view email) {
      return base::ascii_iequals(base::trim(email), base::trim(*who.email));
    };
    const auto shown = cloud_text(record, "memberEmail");
    who.as_listed = same_person(member->email) && (!shown || same_person(*shown));
  }
  return who;
}

} // namespace lanternix::core
