// The signed-in vendor account on this computer: its record, kept as the sealed secret
// "account", and the summary the interface shows.
//
// The record is read afresh from the store on every use, so a sign-in or sign-out is seen at
// once by every task. Writing or clearing it also drops the cached cloud token, so the next
// cloud call fetches a ticket for whoever is stored now. The account token is a secret: it
// lives only in the sealed record and in the Authorization header of the site's requests.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

struct AccountRec {
  std::string token; // the account's bearer token for the vendor's site
  std::string name;
  std::string email;
  std::optional<std::string> picture;
  std::optional<std::string> user_id;
};

// The token a development session stores in place of a real account: such an account has no
// cloud teams and never calls the site's logout.
inline constexpr std::string_view development_account_token = "dev";

// ---- the stored record ----

// None when the secret is missing, does not open, or is not a record: an object with unique keys
// (token, name, email required; picture and user_id text or null) or the five values as an
// array in that order, the last two optional.
std::optional<AccountRec> load_account(Core& core);
std::optional<AccountRec> account_from_text(std::string_view text);
// Compact JSON with the keys token, name, email, picture, user_id (absent ones as null).
std::string account_json_text(const AccountRec& account);

// Stores the account, or deletes it for none; then drops the cached cloud token. Store failures
// are logged (without the record) and otherwise dropped.
void store_account(Core& core, const std::optional<AccountRec>& account);

// The seam through which a family above this one (remote access) hears that a sign-in or
// sign-out changed the stored account. The listener is a plain function of the core it is
// handed, set once for the process at boot; until then the announcement does nothing.
void listen_for_account_changes(void (*listener)(Core& core));
void announce_account_change(Core& core);

// ---- the summary ----

// {"signedIn": false}, or {signedIn, name, email, avatar, svTeams, teams} with the teams of the
// cached cloud token only; never asks the cloud.
boost::json::value account_summary(Core& core);

} // namespace lanternix::core
