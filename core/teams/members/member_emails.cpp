/*
 * Keeps a write-once map of member ids to e-mails for each workspace in the key-value store.
 * Noting a list loads the whole map, adds the ids it lacks and writes it back, and the lookup
 * reads that same map, so the first note of an id decides every later answer.
 */
#include "core/teams/members/member_emails.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/cloud_fields.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::string emails_key(std::string_view workspace_id) {
  return "memberemails:" + std::string(workspace_id);
}

json::object stored_emails(Core& core, std::string_view workspace_id) {
  // A missing or non-object value reads as an empty map, as if no id had been seen.
  auto stored = kv_value(core.store, emails_key(workspace_id));
  return stored && stored->is_object() ? stored->get_object() : json::object{};
}

} // namespace

void note_member_emails(Core& core, std::string_view workspace_id,
                        const std::vector<MemberRec>& members) {
  json::object emails = stored_emails(core, workspace_id);
  bool added = false;
  for (const MemberRec& member : members) {
    // With m1 stored as "old", a list giving m1 "new" changes nothing. A blank e-mail is skipped,
    // so that id can still be noted later.
    if (!member.id.empty() && !member.email.empty() && !emails.contains(member.id)) {
      emails[member.id] = member.email;
      added = true;
    }
  }
  if (added) {
    (void)kv_set_value(core.store, emails_key(workspace_id), emails);
  }
}

std::optional<std::string> first_seen_email(Core& core, std::string_view workspace_id,
                                            std::string_view member_id) {
  const json::object emails = stored_emails(core, workspace_id);
  return cloud_text(emails.if_contains(member_id));
}

} // namespace lanternix::core
