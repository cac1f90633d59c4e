// A stand-in for the vendor's site API and workspace API on loopback (plain HTTP), with the
// accounts, devices and teams it knows held in memory.
//
// Site API: the browser sign-in start (a 302 back to the return address with a one-time code),
// the code exchange that checks the verifier against the challenge, the session ticket (a JWT
// whose payload names the user, the expiry and the teams; its signature is a placeholder) and
// the logout. Workspace API: device registration and removal, the workspace list, a workspace's
// sync document, rename, device pairing request and key grants, and any route a test scripts. Every
// request needs what the real services need: the account token at the site, a ticket the stand-in
// issued at the workspace API; anything else is answered 401.
//
// Tests steer it in process or over HTTP through the control routes: POST /_test/fault
// {route, status, body, delayMs, times} answers `route` ("POST /v1/devices"; the path without
// its query) with that status and raw body, after that delay, for that many requests (-1: until
// cleared); POST /_test/reset clears the faults; GET /_test/requests lists what arrived; POST
// /_test/accounts {userId, name, email} adds an account owning a site team "t-{userId}" and POST
// /_test/sign-in-as {userId} picks whose browser session the next sign-in finds; POST
// /_test/relay/close-tablets {code, reason} closes every tablet socket on the relay with that
// close code (4401: the relay no longer honours their tickets, and refuses them from then on).
// Errors have the cloud's shape {error, message}.
#pragma once

#include "testing/peers/cloud/dictation_standin.hpp"
#include "testing/peers/cloud/relay_standin.hpp"
#include "testing/peers/http_connection.hpp"
#include "testing/peers/thread_listener.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::testing {

struct CloudAccount {
  std::string token; // the account token the code exchange hands out
  std::string user_id;
  std::string name;
  std::string email;
  std::optional<std::string> picture;
  boost::json::array teams; // the ticket's "teams" claim
};

struct CloudFault {
  unsigned status = 503;
  std::string body; // sent as it stands; empty for no body
  std::chrono::milliseconds delay{0};
  int times = -1; // how many requests it answers; -1 until cleared
};

using CloudRequest = RecordedRequest;

struct CloudDevice {
  std::string id;
  std::string public_key;
  std::string label;
  std::string user_id;
};

class CloudStandIn {
public:
  CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;
  ~CloudStandIn();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}": both the site and the workspace API base.
  std::string base_url() const;

  // ---- state ----

  // Adds or replaces the account (by user id); the first one added signs in by default.
  void add_account(CloudAccount account);
  // The account whose browser session the next sign-in start finds.
  void sign_in_as(const std::string& user_id);
  // The account token stops being accepted (the ticket answers 401).
  void revoke_account_token(const std::string& user_id);
  void set_teams(const std::string& user_id, boost::json::array teams);
  // A team workspace the workspace list shows to the members of its team.
  void add_workspace(boost::json::object workspace);
  // The document GET /v1/workspaces/{id}/sync answers (404 without one, 403 to an account
  // that is not among its members' user ids; while it lists none, 403 to every account but its
  // creator: the one that made it through the API, else the first account added); PATCH of the
  // workspace renames it and raises its version. Each object of another member without a
  // "share" of its own is shown with the caller's: a connection's level as shared within the
  // caller's role, "read" of a tunnel a connection shared with them uses. PUT …/objects/{id}
  // saves an object (a new one is the caller's) and PUT …/objects/{id}/shares its owner's
  // shares; both want the object's current version as "baseVersion" (409 conflict otherwise)
  // and store the grants they carry.
  void set_sync_document(const std::string& workspace_id, boost::json::object doc);
  std::optional<boost::json::object> sync_document(const std::string& workspace_id) const;
  void remove_sync_document(const std::string& workspace_id);
  // Invitations GET /v1/invites lists to the account; POST /v1/invites/{id}/accept records
  // the deviceId and deviceNonce in them and sets "status" to "pairing". A document's
  // "pairings" are what GET …/pairings answers; POST …/pairings/{id}/device-nonce sets the
  // record's deviceNonce and the device's registered devicePublicKey.
  void add_invite(const std::string& user_id, boost::json::object invite);
  // GET /v1/invites lists only the invitations still "open" or "pairing", as a cloud may that
  // keeps no settled ones in its list (off by default).
  void list_waiting_invites_only(bool only);
  std::optional<boost::json::object> invite(const std::string& id) const;
  void edit_invite(const std::string& id, const boost::json::object& changes);
  // The key grants PUT to …/keys, each with its "workspaceId"; GET …/keys?device=d answers the
  // workspace's grants to d, only to d's own account.
  std::vector<boost::json::object> grants() const;
  // The workspace's audit log: POST …/audit appends its "records"; GET …/audit?limit=&beforeId=
  // answers the records after beforeId's, at most limit (100 by default), and "more".
  void add_audit_records(const std::string& workspace_id, boost::json::array records);
  boost::json::array audit_records(const std::string& workspace_id) const;
  // The site's cloud teams ({id, name, slug, members: [{userId, role}]}): GET /api/teams lists
  // the caller's with its "role", POST /api/teams makes one owned by the caller, GET
  // /api/teams/{id} answers {team, me: {role}}. POST /v1/workspaces/{id}/team links the
  // document's workspace (409 already_linked when it is).
  void add_site_team(boost::json::object team);
  std::map<std::string, boost::json::object> site_teams() const;
  // ---- hostile: the cloud acting against the team ----

  // A grant GET …/keys hands out as if a device had put it.
  void plant_grant(const std::string& workspace_id, boost::json::object grant);
  // DELETE …/members/{id} answers as a removal does but keeps the member in every list.
  void keep_removed_members(bool keep);
  // Which POST …/rekey requests answer 409 conflict, whatever their epochs: none, those with a
  // new team key, those without one (connections' and tunnels' new keys alone), or every one.
  enum class Refused { none, team_key, object_keys, every };
  void refuse_rotations(Refused refused);
  // Lists the device ({id, publicKey, attest…}) among the member's devices in the sync document
  // and the member list, as if it were theirs.
  void list_device_under(const std::string& workspace_id, const std::string& member_id,
                         boost::json::object device);
  // Changes every stored grant in place: grants as an older program put them, or bent ones.
  void edit_grants(const std::function<void(boost::json::object&)>& edit);
  // Sets the given fields of the workspace's pairing record: who it names, its approver, its
  // nonces, as a cloud posing as one side or working with a member would bend them.
  void edit_pairing(const std::string& workspace_id, const std::string& pairing_id,
                    const boost::json::object& changes);
  // Changes the stored sync document in place (and raises its version), for answers no honest
  // cloud gives: an added device, an older epoch, an unsigned policy.
  void edit_sync_document(const std::string& workspace_id,
                          const std::function<void(boost::json::object&)>& edit);

  // Registered devices, by id.
  std::map<std::string, CloudDevice> devices() const;
  // Milliseconds a ticket stays valid (default 600 000); the reply's `expiresAt` follows it.
  void set_ticket_lifetime(std::chrono::milliseconds lifetime);

  // The tablet relay under "/v1/remote"; a fault scripted for one of its routes wins over it.
  RelayStandIn& relay();
  // The dictation service under "/api/dictation/", changed under the stand-in's lock.
  void edit_dictation(const std::function<void(DictationStandIn&)>& edit);

  // ---- faults and the record ----

  void fail(const std::string& route, CloudFault fault);
  void clear_faults();
  std::vector<CloudRequest> requests() const;
  // The requests of one route ("POST /api/apps/ticket").
  std::vector<CloudRequest> requests_of(const std::string& route) const;

  struct State;

private:
  std::shared_ptr<State> state_;
  // Last member: stopping joins the serving threads before the state goes.
  std::unique_ptr<ThreadListener> listener_;
};

// "{header}.{payload}.sig" with both parts base64url without padding, as the site mints tickets.
std::string make_test_jwt(const boost::json::value& payload);

// base64url without padding of SHA-256 of the text: a verifier's challenge.
std::string s256_challenge(const std::string& verifier);

} // namespace lanternix::testing
