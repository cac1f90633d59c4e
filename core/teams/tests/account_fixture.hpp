// A core signed in and out against the cloud stand-in, with a browser that follows the sign-in
// start address the way the user's would: the site's redirect, then the loopback callback.
#pragma once

#include "core/teams/account.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string>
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

// A second computer: its own data folder, with the account stored as if it had signed in.
struct OtherComputer {
  explicit OtherComputer(const AccountRec& account);
  ~OtherComputer();
  // One request, answered as {result} or {error} JSON text.
  std::string call(std::string method, std::string params = "{}");

  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("core-b").value();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Core> core;
  MethodTable table = standard_method_table();
  boost::asio::thread_pool pool{2};
};

} // namespace lanternix::core::test
