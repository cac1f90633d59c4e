#include "testing/peers/cloud/cloud_standin.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <openssl/sha.h>
#include <set>
#include <thread>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using Tcp = asio::ip::tcp;

// What the connection handlers and the test's own calls share. The mutex guards the data;
// `stopping` is atomic because it is read without the lock, and the relay is called without it as
// well.
struct CloudStandIn::State {
  // A sign-in waiting for its exchange: the challenge must later match the hash of the verifier
  // that the client presents.
  struct PendingCode {
    std::string challenge;
    std::string user_id;
  };

  mutable std::mutex mutex;
  std::map<std::string, CloudAccount> accounts; // by user id
  // Set to the first account added and changed by sign_in_as. It may name an unknown account, in
  // which case sign_in_start answers 400.
  std::string signing_in;                       // user id of the browser's session
  // Looked at only where an account token is presented; tickets issued earlier still open the /v1/
  // routes.
  std::set<std::string> revoked;                // user ids whose account token is refused
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::string> tickets; // jwt -> user id
  std::map<std::string, CloudDevice> devices;
  // Listing entries as the test gave them, shown to accounts in the entry's team. They need no
  // sync document behind them.
  std::vector<json::object> workspaces;
  std::map<std::string, json::object> sync_docs; // workspace id -> its sync document
  // workspace id -> the account that made it; a scripted document without one was made by
  // the first account added.
  std::map<std::string, std::string> creators;
  std::string first_account;
  std::vector<json::object> grants; // {workspaceId, objectId, deviceId, slot, epoch, sealed}
  // One counter numbers members, invitations and device pairings alike, so the numbers are not
  // dense within one kind: after "m-1" the next pairing may be "pair-2".
  std::uint64_t next_pairing = 1;
  std::vector<std::pair<std::string, json::object>> invites; // (invited user id, invitation)
  std::map<std::string, json::array> audit_logs;  // workspace id -> its records, oldest first
  std::map<std::string, json::object> site_teams; // the site's cloud teams, by id
  std::uint64_t next_team = 1;
  std::map<std::string, int> pairing_misses; // pairing id -> codes reported not to match
  // Keyed by method, a space and the path, such as "GET /v1/workspaces"; the key must match
  // exactly.
  std::map<std::string, CloudFault> faults;
  bool keep_removed_members = false; // hostile: a removal answers success and changes nothing
  CloudStandIn::Refused refused_rotations = CloudStandIn::Refused::none; // hostile: answered 409
  bool list_waiting_invites_only = false; // GET /v1/invites drops the settled ones
  // Requests in order of arrival, including those answered by a scripted fault. The control routes
  // under /_test/ are left out, so a test's own steering does not show.
  std::vector<CloudRequest> requests;
  // In milliseconds: 600000 is ten minutes.
  std::chrono::milliseconds ticket_lifetime{600000};
  std::uint64_t next_code = 1;
  std::atomic<bool> stopping{false};
  // Created by the constructor once the state exists, because the relay's callback needs a weak
  // pointer to it.
  std::unique_ptr<RelayStandIn> relay;
  DictationStandIn dictation;
};

namespace {

// An answer is built under the lock and sent after it is released, which is why the delay is
// carried as data and not waited for inside a route.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

Reply json_reply(unsigned status, const json::value& body) {
  return {status, base::to_json_text(body), {}, {}};
}

Reply error_reply(unsigned status, std::string_view error, std::string_view message) {
  return json_reply(status, json::object{{"error", error}, {"message", message}});
}

// Decodes the query into a map. When a name occurs twice the first value stays, since emplace does
// not replace, and a part without '=' is dropped.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> values;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) {
    return values;
  }
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, rest.find('&'));
    // For "a=1&b=2" the part is "a=1", shorter than the rest, so the rest becomes "b=2". Next the
    // part is as long as the rest, which becomes empty and ends the loop.
    rest = part.size() < rest.size() ? rest.substr(part.size() + 1) : std::string_view{};
    const auto eq = part.find('=');
    if (eq != std::string_view::npos) {
      values.emplace(base::url_decode(part.substr(0, eq), base::PlusSign::space),
                     base::url_decode(part.substr(eq + 1), base::PlusSign::space));
    }
  }
  return values;
}

// The header is looked up in lower case, and the scheme must be written exactly "Bearer "; its 7
// characters are cut off to leave the token.
std::optional<std::string> bearer_of(const CloudRequest& request) {
  auto found = request.headers.find("authorization");
  if (found == request.headers.end() || !found->second.starts_with("Bearer ")) {
    return std::nullopt;
  }
  return found->second.substr(7);
}

// Gives the empty string for a body that is no object, a missing member and a member of another
// type. The routes rely on this: one check for empty covers all of these.
std::string text_of(const json::value& body, std::string_view key) {
  const auto* object = body.if_object();
  const json::value* value = object ? object->if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the site API ----

Reply sign_in_start(CloudStandIn::State& state, const CloudRequest& request) {
  // Indexing the map adds an empty value for a missing name, so a missing parameter and an empty
  // one are refused alike.
  auto query = query_of(request.target);
  if (query["app"] != "lanternix" || query["return"].empty() || query["challenge"].empty()) {
    return error_reply(400, "bad_request", "app, return and challenge are required");
  }
  // token_exchange later fetches this account with at(), so a code is handed out only for an
  // account that exists.
  if (!state.accounts.contains(state.signing_in)) {
    return error_reply(400, "no_session", "nobody is signed in to the site");
  }
  std::string code = fmt::format("code-{}", state.next_code++);
  state.codes[code] = {query["challenge"], state.signing_in};
  Reply reply{302, {}, {}, {}};
  // The code is appended after a '?', so the return address is expected to have no query of its
  // own. app_state is returned to the client as it came, encoded again.
  reply.headers.emplace_back("Location", query["return"] + "?code=" + code +
                                             "&app_state=" + base::url_encode(query["app_state"]));
  return reply;
}

Reply token_exchange(CloudStandIn::State& state, const CloudRequest& request) {
  const json::value body = request.json();
  auto pending = state.codes.find(text_of(body, "code"));
  if (pending == state.codes.end()) {
    return error_reply(400, "invalid_grant", "unknown or used code");
  }
  // Copied because erasing invalidates the iterator. The code is erased before the verifier is
  // checked, so a failed attempt uses it up too and a second try gets "unknown or used code".
  const auto expected = pending->second;
  state.codes.erase(pending);
  if (s256_challenge(text_of(body, "verifier")) != expected.challenge) {
    return error_reply(400, "invalid_grant", "the verifier does not match the challenge");
  }
  const CloudAccount& account = state.accounts.at(expected.user_id);
  json::object user{{"name", account.name}, {"email", account.email}};
  if (account.picture) {
    user["picture"] = *account.picture;
  }
  return json_reply(200, json::object{{"token", account.token}, {"user", std::move(user)}});
}

// Finds the account by its token and skips revoked ones; null stands for both a missing and an
// unknown token. The pointer leads into state.accounts, so it may be used only while the caller
// holds the lock.
const CloudAccount* account_by_token(const CloudStandIn::State& state,
                                     const std::optional<std::string>& token) {
  if (!token) {
    return nullptr;
  }
  for (const auto& [user_id, account] : state.accounts) {
    if (account.token == *token && !state.revoked.contains(user_id)) {
      return &account;
    }
  }
  return nullptr;
}

Reply ticket(CloudStandIn::State& state, const CloudRequest& request) {
  const CloudAccount* account = account_by_token(state, bearer_of(request));
  if (account == nullptr) {
    return error_reply(401, "unauthorized", "sign in again");
  }
  if (text_of(request.json(), "aud") != "lanternix") {
    return error_reply(400, "bad_audience", "aud must be lanternix");
  }
  // The reply gives the expiry in milliseconds while the token's exp is in seconds, hence the
  // division by 1000. The lifetime is information for the client: workspace_api accepts a ticket
  // for as long as it is in state.tickets.
  const std::int64_t expires_at = now_ms() + state.ticket_lifetime.count();
  std::string jwt = make_test_jwt(json::object{{"sub", account->user_id},
                                               {"aud", "lanternix"},
                                               {"exp", expires_at / 1000},
                                               {"teams", account->teams}});
  // The token's text is its key. Two tickets for one account in the same second can be the same
  // text, which simply maps to the same user again.
  state.tickets[jwt] = account->user_id;
  return json_reply(200, json::object{{"jwt", jwt}, {"expiresAt", expires_at}});
}

// ---- the workspace API ----

Reply register_device(CloudStandIn::State& state, const std::string& user_id,
                      const CloudRequest& request) {
  const json::value body = request.json();
  CloudDevice device{text_of(body, "id"), text_of(body, "publicKey"), text_of(body, "label"),
                     user_id};
  if (device.id.empty() || device.public_key.empty()) {
    return error_reply(400, "bad_request", "id and publicKey are required");
  }
  // Registering an id again replaces the stored entry, which is how a new key or label gets in.
  // Keys already copied into documents keep their old value.
  state.devices[device.id] = device;
  return json_reply(200, json::object{{"id", device.id}});
}

// Another account's device gets the same 404 as an unknown one, so the reply does not tell whether
// the id exists.
Reply remove_device(CloudStandIn::State& state, const std::string& user_id,
                    std::string_view device_id) {
  auto found = state.devices.find(base::url_decode(device_id));
  if (found == state.devices.end() || found->second.user_id != user_id) {
    return error_reply(404, "not_found", "no such device");
  }
  state.devices.erase(found);
  return json_reply(200, json::object{});
}

// One page of the audit log: the records after the one named by beforeId (from the first without
// it), at most `limit` (default 100), and whether more follow.
Reply audit_page(const json::array& log, const CloudRequest& request) {
  auto query = query_of(request.target);
  std::size_t start = 0;
  if (!query["beforeId"].empty()) {
    // With records a, b, c and beforeId b, the search stops at 1 and the page starts at 2, with c.
    // An unknown id runs to the end, where the cap keeps the start at the log's size, so the page
    // is empty and nothing more follows.
    while (start < log.size() && text_of(log[start], "id") != query["beforeId"]) {
      ++start;
    }
    start = std::min(start + 1, log.size());
  }
  // With five records, start 1 and limit 2 the end is 3: the page holds records 1 and 2, and
  // "more" is true because 3 is below 5. A limit that is not a number reads as 0 and gives an
  // empty page.
  const std::size_t limit =
      query["limit"].empty() ? 100 : std::strtoul(query["limit"].c_str(), nullptr, 10);
  const std::size_t end = std::min(log.size(), start + limit);
  json::array page(log.begin() + static_cast<std::ptrdiff_t>(start),
                   log.begin() + static_cast<std::ptrdiff_t>(end));
  return json_reply(200, json::object{{"records", std::move(page)}, {"more", end < log.size()}});
}

// Declared ahead because list_workspaces needs it before its definition below.
const json::object* member_of_user(const json::object& doc, const std::string& user_id);

// Joins two sources: the entries a test added, chosen by the account's teams, and the sync
// documents that list the account as a member.
Reply list_workspaces(CloudStandIn::State& state, const std::string& user_id) {
  std::set<std::string> teams;
  for (const auto& team : state.accounts.at(user_id).teams) {
    teams.insert(text_of(team, "id"));
  }
  json::array listed;
  // Remembers what the first source listed, so that a workspace with both an entry and a document
  // appears once, as the test's entry.
  std::set<std::string> ids;
  for (const auto& workspace : state.workspaces) {
    if (teams.contains(text_of(workspace, "teamId"))) {
      listed.push_back(workspace);
      ids.insert(text_of(workspace, "id"));
    }
  }
  // Workspaces made through the API list their members.
  for (const auto& [id, doc] : state.sync_docs) {
    const json::object* member = member_of_user(doc, user_id);
    if (member == nullptr || ids.contains(id)) {
      continue;
    }
    // A workspace in no cloud team lists a null teamId.
    const auto* workspace = doc.if_contains("workspace");
    // Passed on as stored, so a teamId that the document holds as null also stays null.
    const auto* team_id = workspace && workspace->is_object()
                              ? workspace->get_object().if_contains("teamId")
                              : nullptr;
    listed.push_back(json::object{{"id", id},
                                  {"teamId", team_id ? *team_id : json::value(nullptr)},
                                  {"name", doc.at("workspace").at("name")},
                                  {"isAdmin", text_of(*member, "roleId") == "admin"},
                                  {"roleId", text_of(*member, "roleId")},
                                  {"memberId", text_of(*member, "id")},
                                  {"memberCount", doc.at("members").as_array().size()}});
  }
  return json_reply(200, listed);
}

// A member of the document's members with this user id; while it has no members only the
// account that made it, as the real service keeps a new workspace to its creator.
bool may_read(const CloudStandIn::State& state, const std::string& workspace_id,
              const json::object& doc, const std::string& user_id) {
  const auto* members = doc.if_contains("members");
  // A missing list, a list of the wrong type and an empty list are treated alike. Once there is
  // one member, the creator has no special right and must be in the list too.
  if (members == nullptr || !members->is_array() || members->get_array().empty()) {
    const auto creator = state.creators.find(workspace_id);
    return user_id == (creator == state.creators.end() ? state.first_account : creator->second);
  }
  for (const auto& member : members->get_array()) {
    if (text_of(member, "userId") == user_id) {
      return true;
    }
  }
  return false;
}

// A document without a usable version counts as 0 and so becomes version 1. object_changed gives
// the raised number to the changed object as well.
void bump_version(json::object& doc) {
  const auto* version = doc.if_contains("version");
  doc["version"] = (version && version->is_int64() ? version->get_int64() : 0) + 1;
}

// Stores the grants in the body for this workspace. It is also called by routes whose bodies carry
// more than grants, so it looks at no other member and needs a "grants" array even when there is
// nothing to grant.
Reply put_grants(CloudStandIn::State& state, const std::string& workspace_id,
                 const CloudRequest& request) {
  const json::value body = request.json();
  const auto* object = body.if_object();
  const auto* grants = object ? object->if_contains("grants") : nullptr;
  if (grants == nullptr || !grants->is_array()) {
    return error_reply(400, "bad_request", "grants must be an array");
  }
  for (const auto& grant : grants->get_array()) {
    if (!grant.is_object()) {
      return error_reply(400, "bad_request", "a grant must be an object");
    }
    json::object stored = grant.get_object();
    // The workspace comes from the route, whatever the grant itself says.
    stored["workspaceId"] = workspace_id;
    // A grant is identified by workspace, object, device, slot and epoch together. Sending the
    // same five again replaces the old one, while a grant for a new epoch is kept beside that of
    // the old epoch. Where the four texts agree, the stored grant must have an epoch, because at()
    // throws without one.
    auto same = [&](const json::object& other) {
      for (std::string_view key : {"workspaceId", "objectId", "deviceId", "slot"}) {
        if (text_of(other, key) != text_of(stored, key)) {
          return false;
        }
      }
      return other.at("epoch") == stored["epoch"];
    };
    std::erase_if(state.grants, same);
    state.grants.push_back(std::move(stored));
  }
  return json_reply(200, json::object{});
}

// Lists one device's grants in this workspace, of every epoch and slot. The device must belong to
// the caller; a request that names none looks up the empty id and ends in the same 403.
Reply get_grants(CloudStandIn::State& state, const std::string& workspace_id,
                 const std::string& user_id, const CloudRequest& request) {
  auto query = query_of(request.target);
  auto device = state.devices.find(query["device"]);
  if (device == state.devices.end() || device->second.user_id != user_id) {
    return error_reply(403, "forbidden", "not your device");
  }
  json::array listed;
  for (const auto& grant : state.grants) {
    if (text_of(grant, "workspaceId") == workspace_id &&
        text_of(grant, "deviceId") == device->first) {
      listed.push_back(grant);
    }
  }
  return json_reply(200, listed);
}

// The pointer leads into the document's member list and is good only until that list changes. Null
// means that the account is not a member.
const json::object* member_of_user(const json::object& doc, const std::string& user_id) {
  const auto* members = doc.if_contains("members");
  if (members == nullptr || !members->is_array()) {
    return nullptr;
  }
  for (const auto& member : members->get_array()) {
    if (member.is_object() && text_of(member, "userId") == user_id) {
      return &member.get_object();
    }
  }
  return nullptr;
}

// "read" and "write" rank above everything else, which counts as none.
int level_rank(const json::value* level) {
  if (level == nullptr || !level->is_string()) {
    return 0;
  }
  return level->get_string() == "write" ? 2 : level->get_string() == "read" ? 1 : 0;
}

// Indexed by the ranks that level_rank returns, so the order here and the numbers there must be
// changed together.
constexpr std::array<std::string_view, 3> level_names{"none", "read", "write"};

// What the member's role allows on the environment: write for a built-in role.
int role_rank(const json::object& doc, const json::object& member, const std::string& env_id) {
  // Finds the member's role by id and turns its access entry for the environment into a rank.
  // Without a roles list, a matching role or an entry for this environment the answer is 0, so
  // access has to be stated to exist.
  const auto* roles = doc.if_contains("roles");
  if (roles == nullptr || !roles->is_array()) {
    return 0;
  }
  for (const auto& role : roles->get_array()) {
    if (text_of(role, "id") != text_of(member, "roleId")) {
      continue;
    }
    const auto* builtin = role.get_object().if_contains("builtin");
    // Decided before the access map is read: create_workspace gives its built-in Admin role an
    // empty map, which would otherwise count as no access.
    if (builtin && builtin->is_bool() && builtin->get_bool()) {
      return 2;
    }
    const auto* access = role.get_object().if_contains("access");
    return access && access->is_object() ? level_rank(access->get_object().if_contains(env_id)) : 0;
  }
  return 0;
}

// The member's level on a connection of another member: the higher of its share with everyone
// and its own share, within what the member's role allows.
int connection_rank(const json::object& doc, const json::object& member,
                    const json::value& object) {
  // With shareAll "read" (1), an own share of "write" (2) and a role that allows "read" (1), the
  // higher share is 2 and the role limits it to 1, so the member gets "read".
  const auto* shares = object.get_object().if_contains("shares");
  const json::value* own = shares && shares->is_object()
                               ? shares->get_object().if_contains(text_of(member, "id"))
                               : nullptr;
  const int shared =
      std::max(level_rank(object.get_object().if_contains("shareAll")), level_rank(own));
  return std::min(shared, role_rank(doc, member, text_of(object, "envId")));
}

// Each object of another member that the document gives without a "share" takes the viewer's
// own: a connection's level as shared, "read" of a tunnel that a connection shared with them goes
// through.
void mark_shares(json::object& seen, const json::object& member) {
  auto* objects = seen.if_contains("objects");
  if (objects == nullptr || !objects->is_array()) {
    return;
  }
  const std::string member_id = text_of(member, "id");
  // The ranks are worked out for the connections first, because a tunnel's share depends on them
  // and the tunnel may come earlier in the list than the connections that use it.
  std::map<std::string, int> ranks;
  for (const auto& object : objects->get_array()) {
    if (object.is_object() && text_of(object, "type") == "connection" &&
        text_of(object, "ownerId") != member_id) {
      ranks[text_of(object, "id")] = connection_rank(seen, member, object);
    }
  }
  std::set<std::string> reached_tunnels;
  for (const auto& object : objects->get_array()) {
    auto rank = ranks.find(text_of(object, "id"));
    if (rank != ranks.end() && rank->second > 0) {
      // A connection without a parent adds the empty string here, which matches no tunnel that has
      // an id.
      reached_tunnels.insert(text_of(object, "parentId"));
    }
  }
  // Only objects of others are marked, and a "share" already in the document is left alone, so a
  // test can dictate what the viewer is told.
  for (auto& object : objects->as_array()) {
    if (!object.is_object() || object.get_object().contains("share") ||
        text_of(object, "ownerId") == member_id) {
      continue;
    }
    const std::string id = text_of(object, "id");
    const std::string type = text_of(object, "type");
    if (type == "connection") {
      object.as_object()["share"] = level_names[ranks[id]];
    } else if (type == "tunnel") {
      object.as_object()["share"] = reached_tunnels.contains(id) ? "read" : "none";
    }
  }
}

// The document as this account sees it: "me" is its own member entry unless the test set one.
json::object sync_for(const json::object& doc, const std::string& user_id) {
  // Works on a copy, so that one viewer's shares and "me" entry do not get into the stored
  // document that other accounts read.
  json::object seen = doc;
  // Looked up in the original and not in the copy, so the pointer stays good while the copy is
  // changed.
  const json::object* member = member_of_user(doc, user_id);
  if (member != nullptr) {
    mark_shares(seen, *member);
  }
  if (!seen.contains("me") && member != nullptr) {
    seen["me"] = json::object{{"memberId", text_of(*member, "id")},
                              {"roleId", text_of(*member, "roleId")},
                              {"isAdmin", text_of(*member, "roleId") == "admin"},
                              {"email", text_of(*member, "email")},
                              {"userId", user_id}};
  }
  return seen;
}

Reply create_workspace(CloudStandIn::State& state, const std::string& user_id,
                       const CloudRequest& request) {
  const json::value body = request.json();
  const std::string id = text_of(body, "id");
  // An id that is in use is refused, which keeps a repeated request from overwriting an existing
  // workspace.
  if (id.empty() || text_of(body, "name").empty() || state.sync_docs.contains(id)) {
    return error_reply(400, "bad_request", "a new id and a name are required");
  }
  const auto& account = state.accounts.at(user_id);
  const std::string member_id = fmt::format("m-{}", state.next_pairing++);
  json::array devices;
  // The creator's device is listed with its registered key. If it was not registered first, the
  // member starts with no devices.
  if (auto device = state.devices.find(text_of(body, "deviceId")); device != state.devices.end()) {
    devices.push_back(
        json::object{{"id", device->first}, {"publicKey", device->second.public_key}});
  }
  // The first state of a workspace: version 1, a built-in Admin role and the creator as its one
  // active member. The body must carry teamId, envs, objects and grants, since at() throws on a
  // missing member; teamId may be null.
  json::object doc{{"version", 1},
                   {"workspace", json::object{{"name", text_of(body, "name")},
                                              {"teamId", body.at("teamId")},
                                              {"settings", json::object{{"audit", false},
                                                                        {"retentionDays", 90},
                                                                        {"maxRows", 10000},
                                                                        {"maxExport", 100000}}}}},
                   {"roles", json::array{json::object{{"id", "admin"},
                                                      {"name", "Admin"},
                                                      {"builtin", true},
                                                      {"export", true},
                                                      {"access", json::object{}},
                                                      {"version", 1}}}},
                   {"members", json::array{json::object{{"id", member_id},
                                                        {"userId", user_id},
                                                        {"email", account.email},
                                                        {"name", account.name},
                                                        {"roleId", "admin"},
                                                        {"status", "active"},
                                                        {"devices", std::move(devices)}}}},
                   {"envs", body.at("envs")},
                   {"objects", body.at("objects")},
                   {"recovery", text_of(body, "recoveryBlob")}};
  state.sync_docs[id] = std::move(doc);
  state.creators[id] = user_id;
  // put_grants reads nothing but the body, so a request with only that filled in is enough. Its
  // reply is dropped, so the new workspace stands whatever it says.
  CloudRequest grants{
      "PUT", "", {}, base::to_json_text(json::object{{"grants", body.at("grants")}})};
  (void)put_grants(state, id, grants);
  return json_reply(200,
                    json::object{{"workspace", json::object{{"id", id}, {"memberId", member_id}}}});
}

// ---- members, roles, policy and pairings of one workspace ----

// The element of the document's list (members, pairings) with this id.
json::object* element_with_id(json::object& doc, std::string_view list, std::string_view id) {
  // Returns a pointer into the list itself, so that callers can edit the element in place. Adding
  // to or erasing from that list can invalidate it; look the element up again afterwards.
  auto* elements = doc.if_contains(list);
  if (elements == nullptr || !elements->is_array()) {
    return nullptr;
  }
  for (auto& element : elements->as_array()) {
    if (element.is_object() && text_of(element, "id") == id) {
      return &element.as_object();
    }
  }
  return nullptr;
}

json::object* member_by_id(json::object& doc, std::string_view member_id) {
  return element_with_id(doc, "members", member_id);
}

json::object* pairing_record(json::object& doc, std::string_view pairing_id) {
  return element_with_id(doc, "pairings", pairing_id);
}

// The invited member whose pairing has this id.
json::object* invited_member(json::object& doc, std::string_view pairing_id) {
  auto* members = doc.if_contains("members");
  if (members == nullptr || !members->is_array()) {
    return nullptr;
  }
  for (auto& member : members->as_array()) {
    // Matches only while the member still has its "pairing" entry. activate_pairing removes that
    // entry, so a member who has joined is no longer found here.
    const auto* pairing = member.is_object() ? member.as_object().if_contains("pairing") : nullptr;
    if (pairing && text_of(*pairing, "id") == pairing_id) {
      return &member.as_object();
    }
  }
  return nullptr;
}

// `invited_user` is written only on a match and otherwise keeps what the caller put there. The
// returned pointer leads into state.invites.
json::object* invite_by_id(CloudStandIn::State& state, std::string_view id,
                           std::string* invited_user = nullptr) {
  for (auto& [invited, invite] : state.invites) {
    if (text_of(invite, "id") == id) {
      if (invited_user) {
        *invited_user = invited;
      }
      return &invite;
    }
  }
  return nullptr;
}

// Empty for a device that is not registered. The callers copy the result into documents, so a
// later registration does not change what was written.
std::string registered_key(const CloudStandIn::State& state, const std::string& device_id) {
  auto device = state.devices.find(device_id);
  return device == state.devices.end() ? std::string() : device->second.public_key;
}

// Gives -1 for a missing or non-integer member, below any valid version or epoch. For put_role a
// body without baseVersion therefore matches no stored version, and for put_policy a missing epoch
// is too old.
std::int64_t int_of(const json::value& body, std::string_view key) {
  const auto* object = body.if_object();
  const json::value* value = object ? object->if_contains(key) : nullptr;
  if (value && value->is_int64()) {
    return value->get_int64();
  }
  if (value && value->is_uint64()) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return -1;
}

Reply invite_member(CloudStandIn::State& state, const std::string& user_id,
                    const std::string& workspace_id, json::object& doc,
                    const CloudRequest& request) {
  const json::value body = request.json();
  const std::string email = text_of(body, "email");
  const std::string role_id = text_of(body, "roleId");
  if (email.empty() || role_id.empty()) {
    return error_reply(400, "bad_request", "email and roleId are required");
  }
  // One number serves the member and the invitation: if the counter is at 3, they become "m-3" and
  // "inv-3".
  const std::string number = std::to_string(state.next_pairing++);
  const std::string member_id = "m-" + number;
  const std::string pairing_id = "inv-" + number; // the invitation carries its pairing's id
  // The member is listed at once, so that Admins see the pending invitation. The user id is
  // unknown until the invitation is confirmed, when activate_pairing fills it in.
  doc["members"].as_array().push_back(json::object{{"id", member_id},
                                                   {"userId", nullptr},
                                                   {"email", email},
                                                   {"name", nullptr},
                                                   {"roleId", role_id},
                                                   {"status", "invited"},
                                                   {"devices", json::array{}},
                                                   {"pairing", json::object{{"id", pairing_id}}}});
  bump_version(doc);
  // Stays empty when the document has no role with that id; the invitation is made regardless.
  std::string role_name;
  for (const auto& role : doc["roles"].as_array()) {
    if (text_of(role, "id") == role_id) {
      role_name = text_of(role, "name");
    }
  }
  // The invitation is filed under the account with this email address. If no account has it, the
  // member stays in the document as invited and nobody finds an invitation in their list.
  for (const auto& [invited, account] : state.accounts) {
    if (account.email == email) {
      state.invites.emplace_back(
          invited, json::object{{"id", pairing_id},
                                {"workspaceId", workspace_id},
                                {"workspaceName", doc.at("workspace").at("name")},
                                {"invitedBy", state.accounts.at(user_id).email},
                                {"roleName", role_name},
                                // An invitation not yet accepted is "open" to the invited person's
                                // client; "invited" is the member's status, not the invitation's.
                                {"status", "open"},
                                {"approverPublicKey",
                                 registered_key(state, text_of(body, "approverDeviceId"))},
                                {"commitment", text_of(body, "commitment")}});
    }
  }
  return json_reply(200, json::object{{"member", json::object{{"id", member_id}}},
                                      {"pairing", json::object{{"id", pairing_id}}}});
}

Reply put_role(json::object& doc, const std::string& role_id, const CloudRequest& request) {
  const json::value body = request.json();
  // A new role needs baseVersion 0 and an existing one its stored version. With version 2 stored,
  // baseVersion 2 makes version 3, while 1 means that the client worked from an old copy and gets
  // 409.
  const std::int64_t base_version = int_of(body, "baseVersion");
  auto& roles = doc["roles"].as_array();
  json::object* existing = nullptr;
  for (auto& role : roles) {
    if (text_of(role, "id") == role_id) {
      existing = &role.as_object();
    }
  }
  const std::int64_t version = existing ? int_of(*existing, "version") : 0;
  if (base_version != version) {
    return error_reply(409, "conflict", "the role changed meanwhile");
  }
  const auto* object = body.if_object();
  // The role is rebuilt and not merged: an update without "access" or "export" resets them to an
  // empty map and false.
  json::object role{
      {"id", role_id},
      {"name", text_of(body, "name")},
      {"access",
       object && object->contains("access") ? object->at("access") : json::value(json::object{})},
      {"version", version + 1},
      {"builtin", false},
      {"export", object && object->contains("export") ? object->at("export") : json::value(false)}};
  if (existing) {
    *existing = role;
  } else {
    roles.push_back(role);
  }
  bump_version(doc);
  return json_reply(200, json::object{{"id", role_id}, {"version", version + 1}});
}

// The cloud keeps the newest policy; an upload must raise the epoch.
Reply put_policy(json::object& doc, const CloudRequest& request) {
  const json::value body = request.json();
  const std::int64_t epoch = int_of(body, "epoch");
  auto& workspace = doc["workspace"].as_object();
  const auto* stored = workspace.if_contains("policy");
  // No stored policy counts as epoch 0, so the first upload needs epoch 1 or more. A refusal names
  // the stored epoch, from which the client can tell what it has to exceed.
  const std::int64_t stored_epoch = stored ? int_of(*stored, "epoch") : 0;
  if (epoch <= stored_epoch) {
    return json_reply(409, json::object{{"error", "conflict"},
                                        {"message", "a newer policy is stored"},
                                        {"policyEpoch", stored_epoch}});
  }
  json::object policy{
      {"epoch", epoch}, {"doc", text_of(body, "doc")}, {"mac", text_of(body, "mac")}};
  // An unsigned policy gets no "sig" member at all, so a reader can tell a missing signature from
  // an empty one.
  if (!text_of(body, "sig").empty()) {
    policy["sig"] = text_of(body, "sig");
  }
  workspace["policy"] = std::move(policy);
  bump_version(doc);
  return json_reply(200, json::object{{"epoch", epoch}});
}

// A confirmation: the pairing's device joins its member; an invited member becomes active.
void activate_pairing(CloudStandIn::State& state, json::object& doc,
                      const std::string& pairing_id) {
  std::string invited_user;
  // One id can stand for two kinds of pairing: that of an invited member, which lives in the
  // member's entry and the invitation, or that of a further device, which is a record in the
  // document's list.
  if (json::object* member = invited_member(doc, pairing_id)) {
    // The invitation supplies both the account that was invited and the device it accepted with;
    // the member's entry had neither a user nor a device in its list until now.
    json::object* invite = invite_by_id(state, pairing_id, &invited_user);
    const std::string device = invite ? text_of(*invite, "deviceId") : std::string();
    (*member)["status"] = "active";
    (*member)["userId"] = invited_user;
    (*member)["devices"] =
        json::array{json::object{{"id", device}, {"publicKey", registered_key(state, device)}}};
    // Ends the pairing on the member's side: invited_member no longer finds it, so a later step on
    // this id gets 404.
    member->erase("pairing");
    if (invite) {
      (*invite)["status"] = "active";
    }
  } else if (json::object* record = pairing_record(doc, pairing_id)) {
    (*record)["status"] = "confirmed";
    // The member exists already, so the device is added to those it has, where an invited member's
    // list is set anew.
    const std::string device = text_of(*record, "deviceId");
    if (json::object* owner = member_by_id(doc, text_of(*record, "memberId"))) {
      (*owner)["devices"].as_array().push_back(
          json::object{{"id", device}, {"publicKey", registered_key(state, device)}});
    }
  }
  bump_version(doc);
}

// Moves a pairing one step on. Device pairings go through commit, reveal and confirm; an
// invitation brings its commitment along when it is made and so has no commit step.
Reply pairing_step(CloudStandIn::State& state, const std::string& workspace_id, json::object& doc,
                   const std::string& pairing_id, std::string_view step,
                   const CloudRequest& request) {
  (void)workspace_id;
  const json::value body = request.json();
  json::object* record = pairing_record(doc, pairing_id);
  json::object* member = invited_member(doc, pairing_id);
  json::object* invite = invite_by_id(state, pairing_id);
  if (record == nullptr && member == nullptr) {
    return error_reply(404, "not_found", "no such pairing");
  }
  // A device pairing keeps its status in its record, an invitation in the invitation itself. Ended
  // pairings are turned away before any step, so a voided one cannot be confirmed later.
  const std::string status =
      record ? text_of(*record, "status") : (invite ? text_of(*invite, "status") : std::string());
  if (status == "void" || status == "confirmed" || status == "active") {
    return error_reply(410, "expired", "the pairing has ended");
  }
  if (step == "commit") {
    if (record == nullptr) {
      return error_reply(400, "bad_request", "invitations are committed when made");
    }
    // The approver's key is copied from the registered devices and not taken from the body, so the
    // waiting device sees the key that was registered.
    const std::string device = text_of(body, "approverDeviceId");
    (*record)["approverDeviceId"] = device;
    (*record)["approverPublicKey"] = registered_key(state, device);
    (*record)["commitment"] = text_of(body, "commitment");
    (*record)["status"] = "committed";
  } else if (step == "reveal") {
    // For an invitation the nonce goes into the invitation, which the invited account reads, while
    // the member's entry only records that it was revealed.
    const std::string nonce = text_of(body, "nonce");
    if (record) {
      (*record)["nonce"] = nonce;
      (*record)["nonceRevealed"] = true;
    } else {
      (*member)["pairing"].as_object()["nonceRevealed"] = true;
      if (invite) {
        (*invite)["nonce"] = nonce;
      }
    }
  } else if (step == "confirm") {
    const auto* object = body.if_object();
    const auto* match = object ? object->if_contains("match") : nullptr;
    // Only the boolean true confirms. A missing or differently typed "match" counts as a miss.
    if (match && match->is_bool() && match->get_bool()) {
      activate_pairing(state, doc, pairing_id);
      return json_reply(200, json::object{{"status", "active"}});
    }
    // The count starts at 0 for a new id. The first and second miss answer "pairing" and leave the
    // document as it is, so its version does not rise; the third voids the pairing for good.
    const int misses = ++state.pairing_misses[pairing_id];
    if (misses < 3) {
      return json_reply(200, json::object{{"status", "pairing"}});
    }
    if (record) {
      (*record)["status"] = "void";
    }
    if (invite) {
      (*invite)["status"] = "void";
    }
    bump_version(doc);
    return json_reply(200, json::object{{"status", "void"}});
  } else {
    return error_reply(404, "not_found", "no such route");
  }
  bump_version(doc);
  return json_reply(200, json::object{});
}

// Declared ahead because admin_route calls it before its definition below.
Reply put_env(json::object& doc, const std::string& env_id, const CloudRequest& request);

// Routes of Admins and approvers; none when the route is not one of them.
std::optional<Reply> admin_route(CloudStandIn::State& state, const std::string& user_id,
                                 const CloudRequest& request, const std::string& workspace_id,
                                 json::object& doc, const std::string& tail) {
  // An empty result is not an error in itself: one_workspace asks here last and turns it into a
  // 404.
  if (request.method == "PUT" && tail == "/policy") {
    return put_policy(doc, request);
  }
  if (request.method == "POST" && tail == "/members") {
    return invite_member(state, user_id, workspace_id, doc, request);
  }
  constexpr std::string_view members_prefix = "/members/";
  if (request.method == "PATCH" && tail.starts_with(members_prefix)) {
    json::object* member = member_by_id(doc, base::url_decode(tail.substr(members_prefix.size())));
    if (member == nullptr) {
      return error_reply(404, "not_found", "no such member");
    }
    (*member)["roleId"] = text_of(request.json(), "roleId");
    // The role id is stored as sent, without a look at the roles list. role_rank gives a member
    // whose role is not listed no access.
    bump_version(doc);
    return json_reply(200, *member);
  }
  constexpr std::string_view roles_prefix = "/roles/";
  if (request.method == "PUT" && tail.starts_with(roles_prefix)) {
    return put_role(doc, base::url_decode(tail.substr(roles_prefix.size())), request);
  }
  constexpr std::string_view envs_prefix = "/envs/";
  if (request.method == "PUT" && tail.starts_with(envs_prefix)) {
    return put_env(doc, base::url_decode(tail.substr(envs_prefix.size())), request);
  }
  constexpr std::string_view pairings_prefix = "/pairings/";
  if (request.method == "POST" && tail.starts_with(pairings_prefix)) {
    const std::string rest = tail.substr(pairings_prefix.size());
    // For "pair-4/commit" the id is "pair-4" and the step "commit". The id is decoded after the
    // split, so an encoded slash in it does not move the cut.
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
      const std::string step = rest.substr(slash + 1);
      if (step == "commit" || step == "reveal" || step == "confirm") {
        return pairing_step(state, workspace_id, doc, base::url_decode(rest.substr(0, slash)), step,
                            request);
      }
    }
  }
  return std::nullopt;
}

// PUT …/attests {epoch, attests, attestedBy?, signatures?}: each named device of the document takes
// its tag and epoch, and the signature of the device that sent them (an unsigned tag drops one).
Reply put_attests(json::object& doc, const CloudRequest& request) {
  const json::value body = request.json();
  const auto* attests = body.is_object() ? body.get_object().if_contains("attests") : nullptr;
  const auto* epoch = body.is_object() ? body.get_object().if_contains("epoch") : nullptr;
  if (attests == nullptr || !attests->is_object() || epoch == nullptr || !epoch->is_int64()) {
    return error_reply(400, "bad_request", "epoch and attests are required");
  }
  // The signatures beside the tags all come from the one device that sent them.
  const auto* signatures = body.get_object().if_contains("signatures");
  const std::string signer = text_of(body, "attestedBy");
  for (auto& member : doc["members"].as_array()) {
    auto* devices = member.as_object().if_contains("devices");
    if (devices == nullptr || !devices->is_array()) {
      continue;
    }
    for (auto& device : devices->as_array()) {
      const std::string id = text_of(device, "id");
      // The document's devices drive the loop, so tags for ids that it does not list are passed
      // over without an error.
      if (const auto* tag = attests->get_object().if_contains(id)) {
        auto& listed = device.as_object();
        listed["attest"] = *tag;
        listed["attestEpoch"] = *epoch;
        const auto* signature = signatures && signatures->is_object()
                                    ? signatures->get_object().if_contains(id)
                                    : nullptr;
        // The signature and its sender are set or removed together. One left over from an earlier
        // upload would stand beside a tag it was not made for.
        if (signature != nullptr && signature->is_string() && !signer.empty()) {
          listed["attestBy"] = signer;
          listed["attestSig"] = *signature;
        } else {
          listed.erase("attestBy");
          listed.erase("attestSig");
        }
      }
    }
  }
  bump_version(doc);
  return json_reply(200, json::object{});
}

// POST …/rekey {team, grants, attests, objects, recoveryBlob?}: the team epoch must be the next
// one, else 409 and nothing changes.
Reply post_rekey(CloudStandIn::State& state, const std::string& workspace_id, json::object& doc,
                 const CloudRequest& request) {
  const json::value body = request.json();
  const auto* team = body.is_object() ? body.get_object().if_contains("team") : nullptr;
  const auto* held = doc.if_contains("teamEpoch");
  // A document without a teamEpoch is at epoch 1, so its first team key rotation must send 2.
  const std::int64_t current = held && held->is_int64() ? held->get_int64() : 1;
  // These refusals are scripted by the test: "every" stops any rotation, "object_keys" stops those
  // that leave the team key alone, and "team_key", checked below, stops those that change it.
  if (state.refused_rotations == CloudStandIn::Refused::every ||
      (state.refused_rotations == CloudStandIn::Refused::object_keys && team == nullptr)) {
    return error_reply(409, "conflict", "the keys have another epoch now");
  }
  if (team != nullptr) {
    // The new epoch must be exactly one higher. If two clients both rotate from 4 to 5, the first
    // succeeds and the second finds 5 stored, where 6 would be next, and gets 409.
    if (state.refused_rotations == CloudStandIn::Refused::team_key || !team->is_int64() ||
        team->get_int64() != current + 1) {
      return error_reply(409, "conflict", "the team key has another epoch now");
    }
    doc["teamEpoch"] = team->get_int64();
  }
  // Reads the "grants" of this same request, which a rotation must therefore carry, even if the
  // list is empty.
  if (auto reply = put_grants(state, workspace_id, request); reply.status != 200) {
    return reply;
  }
  if (const auto* attests = body.get_object().if_contains("attests")) {
    // Tags belong to the epoch they were made in: moving from 1 to 2 they are stored with 2, and
    // in a rotation of object keys alone with the current one.
    const std::int64_t epoch = team != nullptr ? team->get_int64() : current;
    json::object attesting_body{{"epoch", epoch}, {"attests", *attests}};
    for (std::string_view key : {"attestedBy", "signatures"}) {
      if (const auto* value = body.get_object().if_contains(key)) {
        attesting_body[key] = *value;
      }
    }
    // Reusing put_attests keeps one set of rules for tags and signatures. It raises the version
    // itself, so a rotation with tags raises it twice; clients must not count on steps of one.
    CloudRequest attesting{"PUT", "", {}, base::to_json_text(attesting_body)};
    (void)put_attests(doc, attesting);
  }
  const auto* entries = body.get_object().if_contains("objects");
  auto* objects = doc.if_contains("objects");
  if (entries && entries->is_array() && objects && objects->is_array()) {
    for (const auto& entry : entries->get_array()) {
      for (auto& object : objects->as_array()) {
        if (text_of(object, "id") != text_of(entry, "id")) {
          continue;
        }
        // The members that the entry names overwrite those of the object and the others stay.
        // Entries for objects that the document does not have are passed over.
        for (const auto& [key, value] : entry.as_object()) {
          object.as_object()[key] = value;
        }
        // delete_member leaves this mark on an object that changed hands; once the object takes
        // part in a rotation, the mark is taken off.
        object.as_object().erase("transferFrom");
      }
    }
  }
  if (const auto* blob = body.get_object().if_contains("recoveryBlob"); blob && blob->is_string()) {
    doc["recovery"] = *blob;
  }
  bump_version(doc);
  return json_reply(200, json::object{});
}

// DELETE …/members/{id}: the member goes; its objects shared with everyone pass to an Admin, the
// others are deleted.
Reply delete_member(CloudStandIn::State& state, json::object& doc, const std::string& member_id) {
  auto& members = doc["members"].as_array();
  auto found = std::find_if(members.begin(), members.end(), [&](const json::value& member) {
    return text_of(member, "id") == member_id;
  });
  if (found == members.end()) {
    return error_reply(404, "not_found", "no such member");
  }
  // The version rises although the member stays, so a client that reads the document again finds a
  // newer one that still lists the member.
  if (state.keep_removed_members) {
    bump_version(doc);
    return json_reply(200,
                      json::object{{"transferred", json::array{}}, {"deleted", json::array{}}});
  }
  // Erased before the heir is looked for, so that a departing Admin cannot inherit their own
  // objects.
  members.erase(found);
  // The first active Admin in the list. If there is none this stays empty, and the member's
  // objects are all deleted, shared or not.
  std::string heir;
  for (const auto& member : members) {
    if (text_of(member, "roleId") == "admin" && text_of(member, "status") == "active") {
      heir = text_of(member, "id");
      break;
    }
  }
  json::array transferred;
  json::array deleted;
  if (auto* objects = doc.if_contains("objects"); objects && objects->is_array()) {
    auto& list = objects->as_array();
    // The iterator moves on only when the element stays; erase() already returns the next one, and
    // stepping again would skip an object.
    for (auto it = list.begin(); it != list.end();) {
      if (text_of(*it, "ownerId") != member_id) {
        ++it;
        continue;
      }
      // shareAll may be the boolean true or a level. "read" and "write" count as shared with
      // everyone; "none" and null do not.
      const auto* everyone = it->as_object().if_contains("shareAll");
      const bool with_everyone =
          everyone && ((everyone->is_bool() && everyone->get_bool()) || level_rank(everyone) > 0);
      if (!heir.empty() && with_everyone) {
        it->as_object()["ownerId"] = heir;
        // Names the former owner, so that clients can tell an inherited object from one that the
        // new owner made.
        it->as_object()["transferFrom"] = member_id;
        transferred.push_back(json::value(text_of(*it, "id")));
        ++it;
      } else {
        deleted.push_back(json::value(text_of(*it, "id")));
        it = list.erase(it);
      }
    }
  }
  bump_version(doc);
  return json_reply(
      200, json::object{{"transferred", std::move(transferred)}, {"deleted", std::move(deleted)}});
}

json::object* object_by_id(json::object& doc, std::string_view object_id) {
  return element_with_id(doc, "objects", object_id);
}

// A version member; an object that never changed has none, which counts as 0.
std::int64_t version_in(const json::value& body, std::string_view key) {
  // int_of gives -1 for a missing number, which becomes 0 here. A body without baseVersion thus
  // fits an object or environment that has no version yet.
  const std::int64_t version = int_of(body, key);
  return version < 0 ? 0 : version;
}

// The body only states the object's owner (an Admin may post that on any object).
bool vouches_for_owner(const json::value& body) {
  // A body with ownerProof and baseVersion passes; with sealedRead added it does not, and the
  // change is then left to the owner. The body must be a JSON object.
  const auto& fields = body.get_object();
  return fields.contains("ownerProof") &&
         std::all_of(fields.begin(), fields.end(), [](const auto& field) {
           return field.key() == "ownerProof" || field.key() == "baseVersion" ||
                  field.key() == "grants";
         });
}

// A change to an object must start from its current version and come from its owner (or, for a
// statement of its owner, an Admin).
std::optional<Reply> refuse_object_change(const json::object& object, const json::object* member,
                                          const json::value& body, bool admin_may = false) {
  const bool admin = member != nullptr && text_of(*member, "roleId") == "admin";
  // Ownership is checked before the version, so someone who may not change the object gets 403
  // whichever version they name. A missing member entry is refused in the same way.
  if (member == nullptr ||
      (text_of(object, "ownerId") != text_of(*member, "id") && !(admin_may && admin))) {
    return error_reply(403, "forbidden", "only the object's owner changes it");
  }
  if (version_in(body, "baseVersion") != version_in(object, "version")) {
    return error_reply(409, "conflict", "the object changed since that version");
  }
  return std::nullopt;
}

// The object takes the document's new version, which the reply names.
Reply object_changed(json::object& doc, json::object& object) {
  // The version is raised first and then copied. With the document at 7 and the object at 3 both
  // end at 8, so object versions jump, and the client must use the replied number as its next
  // baseVersion.
  bump_version(doc);
  object["version"] = doc.at("version");
  return json_reply(200, json::object{{"version", doc.at("version")}});
}

// PUT …/envs/{id} {name, protected, requireTls, aiPolicy, order, baseVersion}: an Admin's new
// environment (baseVersion 0), or a change to one from its current version.
Reply put_env(json::object& doc, const std::string& env_id, const CloudRequest& request) {
  const json::value body = request.json();
  if (!body.is_object()) {
    return error_reply(400, "bad_request", "the environment must be an object");
  }
  json::object* env = element_with_id(doc, "envs", env_id);
  if (env == nullptr) {
    // A base version other than 0 means that the client was editing an environment it had seen,
    // which has since gone; creating it anew would bring it back unnoticed.
    if (version_in(body, "baseVersion") != 0) {
      return error_reply(409, "conflict", "the environment is gone");
    }
    if (!doc["envs"].is_array()) {
      doc["envs"] = json::array{};
    }
    doc["envs"].as_array().push_back(json::object{{"id", env_id}, {"version", 0}});
    // Fetched after the push, because adding to the array can move its elements.
    env = &doc["envs"].as_array().back().as_object();
  } else if (version_in(body, "baseVersion") != version_in(*env, "version")) {
    return error_reply(409, "conflict", "the environment changed since that version");
  }
  // Only these members are copied, so the body cannot set the id or the version, and a member it
  // leaves out keeps its value.
  for (std::string_view key : {"name", "protected", "requireTls", "aiPolicy", "order"}) {
    if (const auto* value = body.get_object().if_contains(key)) {
      (*env)[key] = *value;
    }
  }
  return object_changed(doc, *env);
}

// PUT …/objects/{id} {envId, type, epoch, sealedRead, sealedWrite, baseVersion, parentId,
// ownerProof, grants}: a new object (baseVersion 0) is the caller's; an existing one changes in
// place, in the fields the body names (an Admin may post an ownerProof alone on any object).
Reply put_object(CloudStandIn::State& state, const std::string& user_id,
                 const std::string& workspace_id, json::object& doc, const std::string& object_id,
                 const CloudRequest& request) {
  const json::value body = request.json();
  // Null for someone outside the member list. Both branches below refuse in that case, so the
  // later use of the pointer is reached only with a member.
  const json::object* member = member_of_user(doc, user_id);
  json::object* object = object_by_id(doc, object_id);
  if (object == nullptr) {
    if (member == nullptr || version_in(body, "baseVersion") != 0) {
      return error_reply(409, "conflict", "the object is gone");
    }
    if (!doc["objects"].is_array()) {
      doc["objects"] = json::array{};
    }
    // The caller becomes the owner. Version 0 is provisional, until object_changed gives the
    // object the document's new version.
    doc["objects"].as_array().push_back(
        json::object{{"id", object_id}, {"ownerId", text_of(*member, "id")}, {"version", 0}});
    object = &doc["objects"].as_array().back().as_object();
  } else if (auto refused = refuse_object_change(*object, member, body, vouches_for_owner(body))) {
    return std::move(*refused);
  }
  // ownerId is not among these, so an upload cannot hand the object to someone else; here that
  // happens only through delete_member.
  for (std::string_view key :
       {"envId", "type", "epoch", "sealedRead", "sealedWrite", "parentId", "ownerProof"}) {
    if (const auto* value = body.get_object().if_contains(key)) {
      (*object)[key] = *value;
    }
  }
  (*object)["updatedBy"] = text_of(*member, "email");
  // The body must have a "grants" array, empty if no device needs a new key; otherwise the reply
  // is 400.
  if (auto reply = put_grants(state, workspace_id, request); reply.status != 200) {
    return reply;
  }
  return object_changed(doc, *object);
}

// PUT …/objects/{id}/shares {all, members, sealedShares, grants, baseVersion}: the owner's new
// shares, in plain form beside the sealed document.
Reply put_shares(CloudStandIn::State& state, const std::string& user_id,
                 const std::string& workspace_id, json::object& doc, const std::string& object_id,
                 const CloudRequest& request) {
  const json::value body = request.json();
  json::object* object = object_by_id(doc, object_id);
  if (object == nullptr) {
    return error_reply(404, "not_found", "no such object");
  }
  if (auto refused = refuse_object_change(*object, member_of_user(doc, user_id), body)) {
    return std::move(*refused);
  }
  const json::object& change = body.get_object();
  (*object)["shareAll"] = change.contains("all") ? change.at("all") : json::value(nullptr);
  (*object)["shares"] = change.contains("members") ? change.at("members") : json::object{};
  (*object)["sealedShares"] =
      change.contains("sealedShares") ? change.at("sealedShares") : json::value(nullptr);
  if (auto reply = put_grants(state, workspace_id, request); reply.status != 200) {
    return reply;
  }
  return object_changed(doc, *object);
}

// The routes under /v1/workspaces/{ws}/.
Reply one_workspace(CloudStandIn::State& state, const std::string& user_id,
                    const CloudRequest& request, const std::string& rest) {
  // "ws1/objects/o1" gives the id "ws1" and the tail "/objects/o1". A bare "ws1" gives an empty
  // tail, which the PATCH that renames the workspace expects.
  const auto slash = rest.find('/');
  const std::string workspace_id = base::url_decode(rest.substr(0, slash));
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  auto found = state.sync_docs.find(workspace_id);
  if (found == state.sync_docs.end()) {
    return error_reply(404, "not_found", "no such workspace");
  }
  // Refers to the stored document, so the routes below change it in place; the caller's lock
  // covers them.
  json::object& doc = found->second;
  if (!may_read(state, workspace_id, doc, user_id)) {
    return error_reply(403, "forbidden", "not a member of this workspace");
  }
  if (request.method == "GET" && tail == "/sync") {
    json::object seen = sync_for(doc, user_id);
    // The recovery blob has a route of its own, so it is taken out of the viewer's copy here; the
    // stored document keeps it.
    seen.erase("recovery");
    return json_reply(200, seen);
  }
  if (request.method == "GET" && tail == "/recovery") {
    return json_reply(200, json::object{{"blob", text_of(doc, "recovery")}});
  }
  if (request.method == "PUT" && tail == "/recovery") {
    doc["recovery"] = text_of(request.json(), "blob");
    return json_reply(200, json::object{});
  }
  if (request.method == "PATCH" && tail.empty()) {
    auto name = text_of(request.json(), "name");
    if (name.empty()) {
      return error_reply(400, "bad_request", "name is required");
    }
    doc["workspace"].as_object()["name"] = name;
    bump_version(doc);
    return json_reply(200, json::object{});
  }
  if (request.method == "POST" && tail == "/devices/pair") {
    // One pairing record per device until it ends; the approvers list it.
    const std::string device = text_of(request.json(), "deviceId");
    if (!doc.contains("pairings") || !doc["pairings"].is_array()) {
      doc["pairings"] = json::array{};
    }
    // Asking again while a pairing is under way returns the same id and its present status, so a
    // client that retries does not fill the list with duplicates.
    for (const auto& record : doc["pairings"].as_array()) {
      const std::string status = text_of(record, "status");
      if (text_of(record, "deviceId") == device && status != "void" && status != "confirmed") {
        return json_reply(200, json::object{{"pairing", json::object{{"id", record.at("id")},
                                                                     {"status", status}}}});
      }
    }
    // Null when the creator works on a document that has no members yet; the record then has null
    // for the member's id and email.
    const json::object* member = member_of_user(doc, user_id);
    const auto registered = state.devices.find(device);
    json::object record{{"id", fmt::format("pair-{}", state.next_pairing++)},
                        {"kind", "device"},
                        {"deviceId", device},
                        {"memberId", member ? json::value(member->at("id")) : json::value()},
                        {"approverDeviceId", nullptr},
                        {"status", "open"},
                        {"memberEmail", member ? json::value(member->at("email")) : json::value()},
                        {"deviceLabel", registered == state.devices.end()
                                            ? json::value()
                                            : json::value(registered->second.label)}};
    doc["pairings"].as_array().push_back(record);
    return json_reply(
        200, json::object{{"pairing", json::object{{"id", record.at("id")}, {"status", "open"}}}});
  }
  // Must come before the "/members/" prefix below, which would take "me" for a member id and
  // answer 404.
  if (request.method == "DELETE" && tail == "/members/me") {
    auto& members = doc["members"].as_array();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const json::value& member) {
                                   return text_of(member, "userId") == user_id;
                                 }),
                  members.end());
    bump_version(doc);
    return json_reply(200, json::object{});
  }
  if (request.method == "PUT" && tail == "/attests") {
    return put_attests(doc, request);
  }
  if (request.method == "POST" && tail == "/rekey") {
    return post_rekey(state, workspace_id, doc, request);
  }
  constexpr std::string_view members_prefix = "/members/";
  if (request.method == "DELETE" && tail.starts_with(members_prefix)) {
    return delete_member(state, doc, base::url_decode(tail.substr(members_prefix.size())));
  }
  if (request.method == "GET" && tail == "/members") {
    return json_reply(200, doc.at("members"));
  }
  if (request.method == "PUT" && tail == "/settings") {
    // The settings are replaced as a whole by the body, without a merge with the old ones.
    doc["workspace"].as_object()["settings"] = request.json();
    bump_version(doc);
    return json_reply(200, json::object{});
  }
  constexpr std::string_view roles_prefix = "/roles/";
  if (request.method == "DELETE" && tail.starts_with(roles_prefix)) {
    const std::string role_id = base::url_decode(tail.substr(roles_prefix.size()));
    auto& roles = doc["roles"].as_array();
    const auto before = roles.size();
    roles.erase(
        std::remove_if(roles.begin(), roles.end(),
                       [&](const json::value& role) { return text_of(role, "id") == role_id; }),
        roles.end());
    // An unchanged size means that nothing matched, and the version is then left alone.
    if (roles.size() == before) {
      return error_reply(404, "not_found", "no such role");
    }
    bump_version(doc);
    return json_reply(200, json::object{});
  }
  if (request.method == "GET" && tail == "/pairings") {
    const auto* pairings = doc.if_contains("pairings");
    return json_reply(200, pairings ? *pairings : json::value(json::array{}));
  }
  if (request.method == "POST" && tail.starts_with("/pairings/") &&
      tail.ends_with("/device-nonce")) {
    // 10 is the length of "/pairings/" and 13 that of "/device-nonce". In
    // "/pairings/pair-4/device-nonce", 29 characters long, that leaves the 6 of "pair-4".
    const std::string id = base::url_decode(tail.substr(10, tail.size() - 10 - 13));
    auto* pairings = doc.if_contains("pairings");
    if (pairings == nullptr || !pairings->is_array()) {
      return error_reply(404, "not_found", "no such pairing");
    }
    for (auto& record : pairings->as_array()) {
      if (text_of(record, "id") == id) {
        auto& object = record.as_object();
        // The record gets the waiting device's nonce together with its registered key, which gives
        // the approver both in the next sync.
        object["deviceNonce"] = text_of(request.json(), "nonce");
        auto device = state.devices.find(text_of(record, "deviceId"));
        object["devicePublicKey"] = device == state.devices.end() ? "" : device->second.public_key;
        bump_version(doc);
        return json_reply(200, json::object{});
      }
    }
    return error_reply(404, "not_found", "no such pairing");
  }
  if (request.method == "PUT" && tail == "/keys") {
    return put_grants(state, workspace_id, request);
  }
  constexpr std::string_view objects_prefix = "/objects/";
  if (request.method == "PUT" && tail.starts_with(objects_prefix)) {
    std::string object_path = tail.substr(objects_prefix.size());
    constexpr std::string_view shares_suffix = "/shares";
    // "o1/shares" becomes "o1" and goes to put_shares. The ending is looked for before decoding,
    // so an id is not mistaken for this route because of an encoded slash.
    if (object_path.ends_with(shares_suffix)) {
      object_path.resize(object_path.size() - shares_suffix.size());
      return put_shares(state, user_id, workspace_id, doc, base::url_decode(object_path), request);
    }
    return put_object(state, user_id, workspace_id, doc, base::url_decode(object_path), request);
  }
  if (request.method == "GET" && tail == "/keys") {
    return get_grants(state, workspace_id, user_id, request);
  }
  if (request.method == "POST" && tail == "/team") {
    if (!doc["workspace"].is_object()) {
      doc["workspace"] = json::object{};
    }
    auto& workspace = doc["workspace"].as_object();
    // A missing or null teamId reads as empty and may be linked. A workspace that has a team keeps
    // it, and a second link is refused.
    if (!text_of(workspace, "teamId").empty()) {
      return error_reply(409, "already_linked", "the workspace is in a team already");
    }
    workspace["teamId"] = text_of(request.json(), "teamId");
    bump_version(doc);
    return json_reply(200, json::object{});
  }
  if (request.method == "POST" && tail == "/audit") {
    const json::value body = request.json();
    const auto* records = body.is_object() ? body.as_object().if_contains("records") : nullptr;
    if (records == nullptr || !records->is_array()) {
      return error_reply(400, "bad_request", "records must be a list");
    }
    // Appending keeps the log oldest first, the order that audit_page pages through. The log lies
    // beside the document, so its version does not rise.
    auto& log = state.audit_logs[workspace_id];
    log.insert(log.end(), records->as_array().begin(), records->as_array().end());
    return json_reply(200, json::object{});
  }
  if (request.method == "GET" && tail == "/audit") {
    return audit_page(state.audit_logs[workspace_id], request);
  }
  // Asked last, after the routes above have had their turn, because those include DELETE on the
  // same "/members/" and "/roles/" paths.
  if (auto reply = admin_route(state, user_id, request, workspace_id, doc, tail)) {
    return std::move(*reply);
  }
  return error_reply(404, "not_found", "no such route");
}

Reply workspace_api(CloudStandIn::State& state, const CloudRequest& request) {
  auto bearer = bearer_of(request);
  // A missing token is given the end iterator, so one test covers both that and an unknown ticket.
  // The account must still exist too, because the routes fetch it with at().
  auto ticket_of = bearer ? state.tickets.find(*bearer) : state.tickets.end();
  if (ticket_of == state.tickets.end() || !state.accounts.contains(ticket_of->second)) {
    return error_reply(401, "unauthorized", "no valid cloud token");
  }
  const std::string& user_id = ticket_of->second;
  const std::string path = request.path();
  if (request.method == "POST" && path == "/v1/devices") {
    return register_device(state, user_id, request);
  }
  constexpr std::string_view device_prefix = "/v1/devices/";
  if (request.method == "DELETE" && path.starts_with(device_prefix)) {
    return remove_device(state, user_id, std::string_view(path).substr(device_prefix.size()));
  }
  if (request.method == "GET" && path == "/v1/workspaces") {
    return list_workspaces(state, user_id);
  }
  if (request.method == "GET" && path == "/v1/invites") {
    json::array listed;
    for (const auto& [invited, invite] : state.invites) {
      const std::string status = text_of(invite, "status");
      // By default settled invitations are listed along with the waiting ones, so a client has to
      // look at the status; the switch drops the settled ones from the list.
      const bool waiting = status == "open" || status == "pairing";
      if (invited == user_id && (waiting || !state.list_waiting_invites_only)) {
        listed.push_back(invite);
      }
    }
    return json_reply(200, listed);
  }
  constexpr std::string_view invite_prefix = "/v1/invites/";
  if (request.method == "POST" && path.starts_with(invite_prefix) && path.ends_with("/accept")) {
    // 7 is the length of "/accept". In "/v1/invites/inv-3/accept", 24 characters less a prefix of
    // 12 and those 7 leave the 5 of "inv-3".
    const std::string id =
        base::url_decode(path.substr(invite_prefix.size(), path.size() - invite_prefix.size() - 7));
    for (auto& [invited, invite] : state.invites) {
      // The invitation must be the caller's own; one made out to another account is passed over
      // and ends in the 404 below.
      if (invited == user_id && text_of(invite, "id") == id) {
        const json::value body = request.json();
        invite["status"] = "pairing";
        invite["deviceId"] = text_of(body, "deviceId");
        invite["deviceNonce"] = text_of(body, "deviceNonce");
        // The inviting workspace's member shows the accepting device to the approver.
        auto doc = state.sync_docs.find(text_of(invite, "workspaceId"));
        if (doc != state.sync_docs.end()) {
          // An invitation that a test planted may have no matching member or document. Accepting
          // it then changes the invitation alone.
          if (json::object* member = invited_member(doc->second, id)) {
            (*member)["status"] = "pairing";
            auto& pairing = (*member)["pairing"].as_object();
            pairing["devicePublicKey"] = registered_key(state, text_of(body, "deviceId"));
            pairing["deviceNonce"] = text_of(body, "deviceNonce");
            // Turned to true by the "reveal" step, which puts the nonce itself into the
            // invitation.
            pairing["nonceRevealed"] = false;
            pairing["deviceId"] = text_of(body, "deviceId");
            bump_version(doc->second);
          }
        }
        return json_reply(200, json::object{});
      }
    }
    return error_reply(404, "not_found", "no such invite");
  }
  if (request.method == "POST" && path == "/v1/workspaces") {
    return create_workspace(state, user_id, request);
  }
  constexpr std::string_view workspace_prefix = "/v1/workspaces/";
  if (path.starts_with(workspace_prefix)) {
    return one_workspace(state, user_id, request, path.substr(workspace_prefix.size()));
  }
  return error_reply(404, "not_found", "no such route");
}

// ---- control ----

json::object request_json(const CloudRequest& request) {
  return {{"method", request.method}, {"target", request.target}, {"body", request.json()}};
}

Reply control(CloudStandIn::State& state, const CloudRequest& request) {
  const std::string path = request.path();
  if (path == "/_test/requests") {
    json::array listed;
    for (const auto& seen : state.requests) {
      listed.push_back(request_json(seen));
    }
    return json_reply(200, listed);
  }
  if (path == "/_test/reset") {
    // Clears the scripted faults alone; accounts, documents and recorded requests stay.
    state.faults.clear();
    return json_reply(200, json::object{});
  }
  if (path == "/_test/accounts") {
    // An account made as the in-process tests make theirs: it owns a site team of its own.
    const json::value body = request.json();
    const std::string user_id = text_of(body, "userId");
    if (user_id.empty()) {
      return error_reply(400, "bad_request", "userId is required");
    }
    // As with add_account, the first account becomes the one that signs in, until
    // "/_test/sign-in-as" names another.
    if (state.signing_in.empty()) {
      state.signing_in = user_id;
    }
    state.accounts[user_id] = CloudAccount{
        "account-token-" + user_id,
        user_id,
        text_of(body, "name"),
        text_of(body, "email"),
        std::nullopt,
        json::array{json::object{{"id", "t-" + user_id}, {"name", "Team"}, {"role", "owner"}}}};
    return json_reply(200, json::object{});
  }
  if (path == "/_test/sign-in-as") {
    const std::string user_id = text_of(request.json(), "userId");
    if (!state.accounts.contains(user_id)) {
      return error_reply(404, "not_found", "no such account");
    }
    state.signing_in = user_id;
    return json_reply(200, json::object{});
  }
  if (path == "/_test/fault") {
    const json::value body = request.json();
    // Members that the body leaves out, or gives with another type than an integer, keep the
    // defaults of CloudFault.
    CloudFault fault;
    const auto* object = body.if_object();
    if (object == nullptr || text_of(body, "route").empty()) {
      return error_reply(400, "bad_request", "route is required");
    }
    if (const auto* status = object->if_contains("status"); status && status->is_int64()) {
      fault.status = static_cast<unsigned>(status->get_int64());
    }
    fault.body = text_of(body, "body");
    if (const auto* delay = object->if_contains("delayMs"); delay && delay->is_int64()) {
      fault.delay = std::chrono::milliseconds(delay->get_int64());
    }
    if (const auto* times = object->if_contains("times"); times && times->is_int64()) {
      fault.times = static_cast<int>(times->get_int64());
    }
    // The route must be spelled as route() builds its key, such as "POST /v1/devices". A second
    // fault for the same route replaces the first.
    state.faults[text_of(body, "route")] = fault;
    return json_reply(200, json::object{});
  }
  return error_reply(404, "not_found", "no such control route");
}

// ---- the site's team service ----

std::string team_role_of(const json::object& team, const std::string& user_id) {
  // The empty string means that the user is not in the team; the callers use it as their test of
  // membership.
  const auto* members = team.if_contains("members");
  if (members != nullptr && members->is_array()) {
    for (const auto& member : members->as_array()) {
      if (text_of(member, "userId") == user_id) {
        return text_of(member, "role");
      }
    }
  }
  return "";
}

Reply team_service(CloudStandIn::State& state, const CloudRequest& request) {
  const CloudAccount* account = account_by_token(state, bearer_of(request));
  if (account == nullptr) {
    return error_reply(401, "unauthorized", "sign in first");
  }
  const std::string path = request.path();
  if (request.method == "GET" && path == "/api/teams") {
    json::array listed;
    for (const auto& [id, team] : state.site_teams) {
      const std::string role = team_role_of(team, account->user_id);
      if (!role.empty()) {
        // The role is the caller's own, so it goes into a copy; the stored team holds roles only
        // in its member list.
        json::object entry = team;
        entry["role"] = role;
        listed.push_back(std::move(entry));
      }
    }
    return json_reply(200, json::object{{"teams", std::move(listed)}});
  }
  if (request.method == "POST" && path == "/api/teams") {
    const json::value body = request.json();
    const std::string id = fmt::format("team-{}", state.next_team++);
    json::object team{
        {"id", id},
        {"name", text_of(body, "name")},
        {"slug", text_of(body, "slug")},
        {"members", json::array{json::object{{"userId", account->user_id}, {"role", "owner"}}}}};
    state.site_teams[id] = team;
    return json_reply(200, json::object{{"team", std::move(team)}});
  }
  constexpr std::string_view team_prefix = "/api/teams/";
  if (request.method == "GET" && path.starts_with(team_prefix)) {
    auto found = state.site_teams.find(base::url_decode(path.substr(team_prefix.size())));
    if (found == state.site_teams.end()) {
      return error_reply(404, "not_found", "no such team");
    }
    // Someone outside the team still gets the team, with a null role in "me".
    const std::string role = team_role_of(found->second, account->user_id);
    return json_reply(
        200, json::object{{"team", found->second},
                          {"me", json::object{{"role", role.empty() ? json::value(nullptr)
                                                                    : json::value(role)}}}});
  }
  return error_reply(404, "not_found", "no such route");
}

Reply route(CloudStandIn::State& state, const CloudRequest& request) {
  const std::string path = request.path();
  if (path.starts_with("/_test/")) {
    return control(state, request);
  }
  // Recorded before the fault lookup, so a test can count the attempts that a scripted failure
  // answered.
  state.requests.push_back(request);
  auto fault = state.faults.find(request.method + " " + path);
  if (fault != state.faults.end()) {
    // Copied out first, because the fault may be erased below while its reply is still needed.
    Reply reply{fault->second.status, fault->second.body, {}, fault->second.delay};
    // With times 2 the first request lowers it to 1 and the second to 0, which removes the fault,
    // so the third is answered normally. With times 0 there is no countdown and the fault stays
    // until it is cleared.
    if (fault->second.times > 0 && --fault->second.times == 0) {
      state.faults.erase(fault);
    }
    return reply;
  }
  if (request.method == "GET" && path == "/api/auth/google/start") {
    return sign_in_start(state, request);
  }
  if (request.method == "POST" && path == "/api/apps/token") {
    return token_exchange(state, request);
  }
  if (request.method == "POST" && path == "/api/apps/ticket") {
    return ticket(state, request);
  }
  if (request.method == "POST" && path == "/api/auth/logout") {
    // Only acknowledges: the account token keeps working here unless the test revokes it.
    return json_reply(200, json::object{});
  }
  if (path.starts_with("/v1/")) {
    return workspace_api(state, request);
  }
  if (path == "/api/teams" || path.starts_with("/api/teams/")) {
    return team_service(state, request);
  }
  if (path.starts_with("/api/dictation/")) {
    // Dictation asks for the account token, like the team routes, and not for a ticket. It is
    // answered under the state's lock, which edit_dictation takes too.
    const CloudAccount* account = account_by_token(state, bearer_of(request));
    if (account == nullptr) {
      return error_reply(401, "unauthorized", "sign in first");
    }
    auto answered = state.dictation.answer(request, account->user_id, account->name);
    return json_reply(answered.status, answered.body);
  }
  return error_reply(404, "not_found", "no such route");
}

// The relay's routes, unless a fault is scripted for the request.
bool relay_serves(CloudStandIn::State& state, const CloudRequest& request,
                  const std::string& path) {
  // True means that the request is recorded and the caller must pass it to the relay. With a fault
  // scripted it is false and nothing is recorded, because route() then records the request itself
  // and sends the fault.
  if (!path.starts_with("/v1/remote/")) {
    return false;
  }
  std::lock_guard lock(state.mutex);
  if (state.faults.contains(request.method + " " + path)) {
    return false;
  }
  state.requests.push_back(request);
  return true;
}

// The relay's control route, answered outside the stand-in's lock: the relay takes that lock
// while it holds its own, to find whose ticket a host offers.
Reply close_tablets(CloudStandIn::State& state, const CloudRequest& request) {
  const json::value body = request.json();
  const json::value* code = body.is_object() ? body.get_object().if_contains("code") : nullptr;
  if (code == nullptr || !code->is_int64() || code->get_int64() < 1000 ||
      code->get_int64() > 4999) {
    return error_reply(400, "bad_request", "code must be a close code");
  }
  // The range check above makes the narrowing to 16 bits lossless, 4999 being far below 65535.
  const std::size_t closed = state.relay->close_tablets(
      static_cast<std::uint16_t>(code->get_int64()), text_of(body, "reason"));
  return json_reply(200, json::object{{"closed", closed}});
}

// Switches the relay's lies to tablets on and off: {"pose", "poseProven", "recommit",
// "unpaired"}, each a boolean; a missing one stays as it is.
Reply relay_lies(CloudStandIn::State& state, const CloudRequest& request) {
  const json::value body = request.json();
  const json::object* given = body.if_object();
  if (given == nullptr) {
    return error_reply(400, "bad_request", "a JSON object of booleans");
  }
  // Pairs each JSON name with the relay method that takes the boolean, so a further switch needs
  // one more row and no new branch.
  const std::pair<std::string_view, void (RelayStandIn::*)(bool)> switches[] = {
      {"pose", &RelayStandIn::pose_as_host},
      {"poseProven", &RelayStandIn::pose_as_host_with_own_proof},
      {"recommit", &RelayStandIn::recommit_before_pair_ok},
      {"unpaired", &RelayStandIn::answer_unpaired},
  };
  for (const auto& [name, flip] : switches) {
    // A value that is not a boolean is ignored, just like a missing one.
    if (const json::value* on = given->if_contains(name); on && on->is_bool()) {
      ((*state.relay).*flip)(on->get_bool());
    }
  }
  return json_reply(200, json::object{{"ok", true}});
}

bool answer(CloudStandIn::State& state, const CloudRequest& request, bool keep_alive,
            Tcp::socket& socket) {
  const std::string path = request.path();
  if (relay_serves(state, request, path)) {
    // 10 is the length of "/v1/remote", so the relay gets the path from the next slash on:
    // "/v1/remote/x" becomes "/x".
    return state.relay->answer(request, path.substr(10), keep_alive, socket, state.stopping);
  }
  Reply reply;
  if (path == "/_test/relay/close-tablets") {
    reply = close_tablets(state, request);
  } else if (path == "/_test/relay/lie") {
    reply = relay_lies(state, request);
  } else {
    // The lock ends with this block, before the delay and the write, so a slow reply on one
    // connection does not hold up the others or the test's own calls.
    std::lock_guard lock(state.mutex);
    reply = route(state, request);
  }
  pause_unless_stopping(state.stopping, reply.delay);
  // The pause may have been cut short by the shutdown; the connection is then dropped without a
  // reply.
  if (state.stopping) {
    return false;
  }
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.status < 400 ? "OK" : "Error");
  if (!reply.body.empty()) {
    head += "Content-Type: application/json\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  // Connections stay open by default in HTTP/1.1, so only the closing has to be announced. The
  // empty line ends the headers either way.
  head += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  boost::system::error_code error;
  asio::write(socket, asio::buffer(head + reply.body), error);
  return !error && keep_alive;
}

} // namespace

// Builds the state first, then the relay that looks tickets up in it, and the listener last, so
// that no connection arrives before the relay exists.
CloudStandIn::CloudStandIn() : state_(std::make_shared<State>()) {
  auto state = state_;
  // The state owns the relay, and the relay keeps this callback. A strong pointer here would make
  // a cycle, and the state would not be freed.
  std::weak_ptr<State> weak = state_;
  state->relay = std::make_unique<RelayStandIn>([weak](const std::string& ticket) {
    std::optional<std::string> owner;
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mutex);
      if (auto found = held->tickets.find(ticket); found != held->tickets.end()) {
        owner = found->second;
      }
    }
    return owner;
  });
  // The handler holds a strong pointer, so the state lives at least as long as the handler does.
  listener_ = std::make_unique<ThreadListener>([state](ThreadListener&, int fd) {
    serve_http_connection(fd, state->stopping, 16 * 1024 * 1024,
                          [&](const CloudRequest& request, bool keep_alive, Tcp::socket& socket) {
                            return answer(*state, request, keep_alive, socket);
                          });
  });
}

CloudStandIn::~CloudStandIn() {
  // Set before the listener goes, so that handlers waiting in a delayed reply see it and give up.
  state_->stopping = true;
  listener_.reset();
}

RelayStandIn& CloudStandIn::relay() {
  return *state_->relay;
}

void CloudStandIn::edit_dictation(const std::function<void(DictationStandIn&)>& edit) {
  std::lock_guard lock(state_->mutex);
  edit(state_->dictation);
}

std::uint16_t CloudStandIn::port() const {
  return listener_->port();
}

std::string CloudStandIn::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

void CloudStandIn::add_audit_records(const std::string& workspace_id, json::array records) {
  std::lock_guard lock(state_->mutex);
  auto& log = state_->audit_logs[workspace_id];
  log.insert(log.end(), records.begin(), records.end());
}

// Returns a copy, and an empty list for a workspace without a log; looking does not create one.
json::array CloudStandIn::audit_records(const std::string& workspace_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->audit_logs.find(workspace_id);
  return found == state_->audit_logs.end() ? json::array{} : found->second;
}

void CloudStandIn::add_site_team(json::object team) {
  std::lock_guard lock(state_->mutex);
  const std::string id = text_of(team, "id");
  state_->site_teams[id] = std::move(team);
}

std::map<std::string, json::object> CloudStandIn::site_teams() const {
  std::lock_guard lock(state_->mutex);
  return state_->site_teams;
}

void CloudStandIn::add_account(CloudAccount account) {
  std::lock_guard lock(state_->mutex);
  // The first account added signs in unless the test says otherwise, and it also counts as the
  // maker of scripted documents that name no creator.
  if (state_->signing_in.empty()) {
    state_->signing_in = account.user_id;
  }
  if (state_->first_account.empty()) {
    state_->first_account = account.user_id;
  }
  state_->accounts[account.user_id] = std::move(account);
}

void CloudStandIn::sign_in_as(const std::string& user_id) {
  std::lock_guard lock(state_->mutex);
  state_->signing_in = user_id;
}

// From now on routes that take the account token answer 401, among them the one that gives out
// tickets. Tickets the account already has are untouched.
void CloudStandIn::revoke_account_token(const std::string& user_id) {
  std::lock_guard lock(state_->mutex);
  state_->revoked.insert(user_id);
}

void CloudStandIn::set_teams(const std::string& user_id, json::array teams) {
  std::lock_guard lock(state_->mutex);
  // The account must have been added, since at() throws for an unknown id. Listings use the new
  // teams at once, while a ticket issued earlier still carries the old ones.
  state_->accounts.at(user_id).teams = std::move(teams);
}

void CloudStandIn::add_workspace(json::object workspace) {
  std::lock_guard lock(state_->mutex);
  state_->workspaces.push_back(std::move(workspace));
}

// Stores the document as given, version included. A test that replaces a document and wants
// clients to see a change must raise the version itself or use edit_sync_document.
void CloudStandIn::set_sync_document(const std::string& workspace_id, json::object doc) {
  std::lock_guard lock(state_->mutex);
  state_->sync_docs[workspace_id] = std::move(doc);
}

std::optional<json::object> CloudStandIn::sync_document(const std::string& workspace_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->sync_docs.find(workspace_id);
  if (found == state_->sync_docs.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Takes away the document alone; grants and audit records of the workspace stay, and requests for
// it now get 404.
void CloudStandIn::remove_sync_document(const std::string& workspace_id) {
  std::lock_guard lock(state_->mutex);
  state_->sync_docs.erase(workspace_id);
}

void CloudStandIn::add_invite(const std::string& user_id, json::object invite) {
  std::lock_guard lock(state_->mutex);
  state_->invites.emplace_back(user_id, std::move(invite));
}

std::optional<json::object> CloudStandIn::invite(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [invited, invite] : state_->invites) {
    if (text_of(invite, "id") == id) {
      return invite;
    }
  }
  return std::nullopt;
}

// Merges the changes into the invitation member by member. The member entry in the workspace's
// document is not adjusted, so the two can be made to disagree on purpose.
void CloudStandIn::edit_invite(const std::string& id, const json::object& changes) {
  std::lock_guard lock(state_->mutex);
  for (auto& [invited, invite] : state_->invites) {
    if (text_of(invite, "id") == id) {
      for (const auto& [key, value] : changes) {
        invite[key] = value;
      }
    }
  }
}

std::vector<json::object> CloudStandIn::grants() const {
  std::lock_guard lock(state_->mutex);
  return state_->grants;
}

// Added without the replacement that put_grants does, so it can stand beside a grant with the same
// identity. A later upload of that identity removes both.
void CloudStandIn::plant_grant(const std::string& workspace_id, json::object grant) {
  std::lock_guard lock(state_->mutex);
  grant["workspaceId"] = workspace_id;
  state_->grants.push_back(std::move(grant));
}

void CloudStandIn::edit_grants(const std::function<void(json::object&)>& edit) {
  std::lock_guard lock(state_->mutex);
  for (json::object& grant : state_->grants) {
    edit(grant);
  }
}

void CloudStandIn::keep_removed_members(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep_removed_members = keep;
}

void CloudStandIn::refuse_rotations(Refused refused) {
  std::lock_guard lock(state_->mutex);
  state_->refused_rotations = refused;
}

void CloudStandIn::list_device_under(const std::string& workspace_id, const std::string& member_id,
                                     json::object device) {
  // edit_sync_document takes the mutex, so it must not be locked here as well. It also raises the
  // version, which lets clients notice the new device. The member must already have a "devices"
  // array.
  edit_sync_document(workspace_id, [&](json::object& doc) {
    for (auto& member : doc["members"].as_array()) {
      if (text_of(member, "id") == member_id) {
        member.as_object()["devices"].as_array().push_back(device);
      }
    }
  });
}

void CloudStandIn::list_waiting_invites_only(bool only) {
  std::lock_guard lock(state_->mutex);
  state_->list_waiting_invites_only = only;
}

// Edits a device pairing in the document's list and does nothing if there is none with that id.
// The version does not rise, unlike in edit_sync_document; invitations are changed with
// edit_invite.
void CloudStandIn::edit_pairing(const std::string& workspace_id, const std::string& pairing_id,
                                const json::object& changes) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->sync_docs.find(workspace_id);
  json::object* record =
      found == state_->sync_docs.end() ? nullptr : pairing_record(found->second, pairing_id);
  if (record == nullptr) {
    return;
  }
  for (const auto& [key, value] : changes) {
    (*record)[key] = value;
  }
}

void CloudStandIn::edit_sync_document(const std::string& workspace_id,
                                      const std::function<void(json::object&)>& edit) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->sync_docs.find(workspace_id);
  if (found != state_->sync_docs.end()) {
    edit(found->second);
    bump_version(found->second);
  }
}

std::map<std::string, CloudDevice> CloudStandIn::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

// Applies to tickets issued from now on; those already handed out carry their expiry in their
// text.
void CloudStandIn::set_ticket_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->ticket_lifetime = lifetime;
}

// Replaces a fault already set for the route, along with its remaining count.
void CloudStandIn::fail(const std::string& route_name, CloudFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[route_name] = std::move(fault);
}

void CloudStandIn::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

std::vector<CloudRequest> CloudStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<CloudRequest> CloudStandIn::requests_of(const std::string& route_name) const {
  std::vector<CloudRequest> matching;
  // requests() locks and returns a copy, so taking the mutex here too would deadlock, and moving
  // elements out of the copy leaves the stored list intact.
  for (auto& request : requests()) {
    if (request.method + " " + request.path() == route_name) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

std::string make_test_jwt(const json::value& payload) {
  return base::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
         base::base64url_encode(base::to_json_text(payload)) + ".sig";
}

// The S256 method of PKCE: the SHA-256 of the verifier in base64url. The raw 32 bytes are encoded,
// not their hexadecimal form; a client that hashes differently fails the comparison in
// token_exchange.
std::string s256_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace lanternix::testing
