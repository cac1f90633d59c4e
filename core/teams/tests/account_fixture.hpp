// A core signed in and out against the cloud stand-in, with a browser that follows the sign-in
// start address the way the user's would: the site's redirect, then the loopback callback.
#pragma once

#include "core/teams/account/account.hpp"
#include "core/teams/members/invitations.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lanternix::core::test {

struct BrowserVisit {
  long status = 0;
  std::string location;
  std::string body;
};

// One GET without following redirects.
BrowserVisit browser_get(const std::string& url);

// The callback address with another query, on the listener the start address names.
std::string callback_address(const std::string& start_url, const std::string& query);

// While it lives, an acceptance waits for the code only a moment and leaves no watch behind.
struct QuickInvites {
  QuickInvites() {
    invite_timings().quick_wait_ms = 1;
    invite_timings().watch_rounds = 0;
  }
  ~QuickInvites() {
    invite_timings().quick_wait_ms = 700;
    invite_timings().watch_rounds = 360;
  }
  QuickInvites(const QuickInvites&) = delete;
  QuickInvites& operator=(const QuickInvites&) = delete;
};

struct AccountFixture : CoreFixture {
  AccountFixture();
  ~AccountFixture() override;

  // The browser follows each start address on a thread of its own: first the visits in
  // `strays` (a query each, sent to the callback address), then the site and its redirect.
  void follow_sign_in(std::vector<std::string> strays = {});
  // Signs in as the account (added to the stand-in when new) and answers the call's JSON text.
  std::string sign_in_as(const std::string& user_id);
  void join_browser();

  std::unique_ptr<testing::CloudStandIn> cloud = std::make_unique<testing::CloudStandIn>();
  std::mutex visits_mutex;
  std::vector<std::string> start_urls;
  std::vector<BrowserVisit> visits; // in order: strays, the site, the callback
  std::vector<std::thread> browsing;
};

testing::CloudAccount test_account(const std::string& user_id);
// Another person's account, in no cloud team.
testing::CloudAccount person(const std::string& user_id, const std::string& email);
// The account as a computer keeps it once signed in.
AccountRec stored_account(const testing::CloudAccount& account);
// The "result" of a call's JSON answer; a failed expectation (and null) when it is an error.
boost::json::value result_of(const std::string& answer);
// The text member `key` of an object.
std::string text_at(const boost::json::value& value, std::string_view key);
// A team's own role "dev" ("Dev"), without export, with `access` to the environment `env`.
boost::json::object dev_role(const std::string& env, std::string_view access);

// A second computer: its own data folder, with the account stored as if it had signed in.
struct OtherComputer {
  explicit OtherComputer(const AccountRec& account);
  ~OtherComputer();
  // One request, answered as {result} or {error} JSON text.
  std::string call(std::string method, std::string params = "{}");

  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("core-b").value();
  lanternix::testing::PortLease mcp_lease =
      lanternix::testing::store_own_mcp_port(dir.path() / "data").value();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Core> core;
  MethodTable table = standard_method_table();
  boost::asio::thread_pool pool{2};
};

// Opens the team workspace on another computer of this account: its device registered, as
// signing in there would have done, and the workspace switched to, whose pull asks the cloud to
// pair it. Answers the pairing id the computer keeps.
std::string open_on_new_computer(OtherComputer& computer, const std::string& workspace_id);

} // namespace lanternix::core::test
