// Signing in and out against the cloud stand-in, with a browser that follows the start address.
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/account/sign_in.hpp"
#include "core/teams/tests/account_fixture.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Takes a core through the browser sign-in and out again: the start address is opened, the site
// redirects to a callback on this computer, the code is exchanged together with a verifier, and
// the device is registered under the user. follow_sign_in has to come before account.signIn, since
// that call returns only when the sign-in has ended. The failure tests check that no account is
// stored, the sign-out tests what remains of the device here and at the cloud. The helper below
// reads one query value from an address as it stands, without percent-decoding.
std::string query_of(const std::string& url, const std::string& key) {
  const auto from = url.find(key + "=");
  if (from == std::string::npos) {
    return {};
  }
  const auto start = from + key.size() + 1;
  // For the last key there is no '&': find gives npos, and substr cuts the oversized count at the
  // end of the address.
  return url.substr(start, url.find('&', start) - start);
}

TEST_F(AccountFixture, SignsInWithTheBrowserAndRegistersThisComputer) {
  set_language_english(true);
  cloud->add_account(test_account("u1"));
  // A page icon and a callback with a forged app state arrive first: both 404, the wait goes on.
  follow_sign_in({"/favicon.ico", "/auth?code=forged&app_state=wrong"});
  const auto answer = json::parse(call("account.signIn"));
  // The visits are read only after the browser has been joined, so its records are complete by
  // then.
  join_browser();

  EXPECT_EQ(answer.at("result"),
            json::parse(R"({"signedIn":true,"name":"Name u1","email":"u1@example.com",)"
                        R"("avatar":null,"svTeams":true,)"
                        R"("teams":[{"id":"t-u1","name":"Team","role":"owner"}]})"));
  // Two stray requests, the start address with its redirect, and the callback the redirect led to,
  // in that order.
  ASSERT_EQ(visits.size(), 4u);
  EXPECT_EQ(visits[0].status, 404);
  EXPECT_EQ(visits[0].body, "Not found");
  EXPECT_EQ(visits[1].status, 404);
  EXPECT_EQ(visits[2].status, 302);
  EXPECT_EQ(visits[3].status, 200);
  EXPECT_NE(visits[3].body.find("You’re signed in to Lanternix."), std::string::npos);

  // The start address: five keys in order, the return address percent-encoded.
  ASSERT_EQ(start_urls.size(), 1u);
  const std::string& start = start_urls[0];
  // The match stops after the encoded colon because the port differs from run to run; the next
  // check picks up again behind the port.
  EXPECT_TRUE(start.starts_with(cloud->base_url() + "/api/auth/google/start?app=lanternix&"
                                "platform=linux&return=http%3A%2F%2F127.0.0.1%3A"))
      << start;
  EXPECT_NE(start.find("%2Fauth&challenge="), std::string::npos);
  // The exchanged verifier hashes to the challenge the browser carried.
  auto exchanges = cloud->requests_of("POST /api/apps/token");
  ASSERT_EQ(exchanges.size(), 1u);
  const std::string verifier(exchanges[0].json().at("verifier").get_string());
  EXPECT_EQ(verifier.size(), 64u);
  // This ties both ends together: the browser carried only the hash, and the exchange reveals the
  // text it was made from.
  EXPECT_EQ(testing::s256_challenge(verifier), query_of(start, "challenge"));
  // The exchange is what yields the account token, so no authorization can go with it yet.
  EXPECT_EQ(exchanges[0].headers.count("authorization"), 0u);

  // The session learnt the user id and this computer registered under it.
  EXPECT_EQ(personal_workspace_id(*core), "personal:u1");
  auto devices = cloud->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.begin()->first, kv_string(core->store, "device_id:u1"));
  EXPECT_TRUE(devices.begin()->second.label.ends_with(" · linux"));
  const auto names = sink->names();
  EXPECT_NE(std::find(names.begin(), names.end(), "account"), names.end());
  EXPECT_EQ(names.back(), "workspaces");
  // The account token never reaches an event.
  for (const auto& line : sink->seen()) {
    EXPECT_EQ(line.find("account-token-u1"), std::string::npos) << line;
  }
}

TEST_F(AccountFixture, WithoutABrowserTheAddressIsShownAndTheSignInGoesOn) {
  set_language_english(true);
  cloud->add_account(test_account("u1"));
  // The fixture's desktop has no browser: opening the address fails.
  std::string answer_text;
  // The sign-in blocks until its callback arrives, so it needs its own thread while this one plays
  // the person.
  std::thread signing([&] {
    answer_text = call("account.signIn");
    // Ends the wait below even when the sign-in returns early without showing an address.
    sink->emit("test-call-ended", nullptr);
  });
  const std::string line = sink->wait_for({"signInAddress", "test-call-ended"});
  if (!line.starts_with("signInAddress ")) {
    // FAIL leaves the function, and destroying a thread that is still joinable would terminate the
    // program. After the join, answer_text can also be read without a race.
    signing.join();
    FAIL() << "the sign-in ended without showing its address: " << answer_text;
  }
  // A recorded event is its name, a space and its JSON, so the text after the first space is what
  // gets parsed.
  const json::value shown = json::parse(line.substr(line.find(' ') + 1));
  const std::string url(shown.at("url").as_string());
  EXPECT_TRUE(url.starts_with(cloud->base_url() + "/api/auth/google/start?")) << url;
  EXPECT_EQ(shown.at("reason"), "No browser could be opened from here: copy this address, open "
                                "it in a browser on this computer and sign in there");
  // The person opens it elsewhere on this computer.
  const BrowserVisit site = browser_get(url);
  // The site answers with a redirect; fetching its target delivers the callback that the waiting
  // sign-in needs.
  const BrowserVisit callback = browser_get(site.location);
  signing.join();
  EXPECT_EQ(callback.status, 200);
  EXPECT_NE(answer_text.find(R"("signedIn":true)"), std::string::npos) << answer_text;
}

TEST_F(AccountFixture, NoCallbackWithinTheLimitTimesOut) {
  set_language_english(true);
  core->cloud.timings.sign_in_limit_ms = 300;
  // The browser reports success but visits nothing, so the sign-in can end only through the 300 ms
  // limit.
  desktop->browser = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  EXPECT_EQ(call("account.signIn"),
            R"({"error":{"code":"timeout","message":"Sign-in timed out — please try again"}})");
  EXPECT_FALSE(secret_get(core->store, "account").value());
}

TEST_F(AccountFixture, ARefusedExchangeStoresNothing) {
  set_language_english(true);
  cloud->add_account(test_account("u1"));
  // Valid JSON without a token counts as a refusal, "auth". The body further down is no JSON at
  // all and counts as "network", with the same message for the person.
  cloud->fail("POST /api/apps/token", testing::CloudFault{200, R"({"user":{}})", {}, -1});
  follow_sign_in();
  EXPECT_EQ(call("account.signIn"),
            R"({"error":{"code":"auth","message":"Sign-in failed — please try again"}})");
  cloud->fail("POST /api/apps/token", testing::CloudFault{200, "<html>", {}, -1});
  follow_sign_in();
  EXPECT_EQ(call("account.signIn"),
            R"({"error":{"code":"network","message":"Sign-in failed — please try again"}})");
  EXPECT_EQ(call("account.signOutPlan"), R"({"result":{"teams":[]}})");
  EXPECT_FALSE(secret_get(core->store, "account").value());
}

TEST(CallbackSecrets, ChallengeIsTheHashOfTheVerifierText) {
  const SignInSecrets secrets = make_sign_in_secrets();
  EXPECT_EQ(secrets.verifier.size(), 64u);
  // A SHA-256 hash has 256 bits; at six bits a character that makes 43 characters without padding.
  EXPECT_EQ(secrets.challenge.size(), 43u);
  EXPECT_EQ(secrets.app_state.size(), 22u);
  EXPECT_EQ(secrets.challenge, testing::s256_challenge(secrets.verifier));
  EXPECT_EQ(secrets.verifier.find_first_of("+/="), std::string::npos);
}

TEST_F(AccountFixture, SignOutWithTheCloudDownStillSignsOut) {
  ASSERT_NE(sign_in_as("u1").find(R"("signedIn":true)"), std::string::npos);
  // Makes sure there is an id to delete, otherwise the checks after the sign-out would pass
  // without proving anything.
  ASSERT_TRUE(kv_string(core->store, "device_id:u1"));
  cloud.reset(); // the site and the workspace API are unreachable from here on
  // The answer admits that the cloud did not remove the device, yet the local id and key are
  // deleted all the same.
  EXPECT_EQ(call("account.signOut", R"({"removeDevice":true})"),
            R"({"result":{"signedIn":false,"deviceRevoked":false}})");
  EXPECT_FALSE(kv_string(core->store, "device_id:u1"));
  EXPECT_FALSE(secret_get(core->store, "device_key:u1").value());
  EXPECT_EQ(core->workspaces.current_id(), "personal");
}

TEST_F(AccountFixture, SignOutKeepingTheDeviceSendsNoRemoval) {
  sign_in_as("u1");
  EXPECT_EQ(call("account.signOut"), R"({"result":{"signedIn":false}})");
  // Reading the id after the sign-out also shows that it was kept: the optional is dereferenced to
  // build the route.
  EXPECT_TRUE(cloud->requests_of("DELETE /v1/devices/" + *kv_string(core->store, "device_id:u1"))
                  .empty());
  EXPECT_EQ(cloud->requests_of("POST /api/auth/logout").size(), 1u);
  EXPECT_EQ(cloud->devices().size(), 1u);
}

TEST_F(AccountFixture, DeviceIdentityIsPerAccountAndSurvivesSignOut) {
  const std::string signed_out = device_id(*core);
  sign_in_as("u1");
  const std::string first = device_id(*core);
  EXPECT_EQ(first, signed_out); // the first account takes over the computer's identity
  call("account.signOut");
  sign_in_as("u2");
  // The second account gets an identity of its own, so the cloud never sees one device id under
  // both users.
  const std::string second = device_id(*core);
  EXPECT_NE(second, first);
  call("account.signOut");
  sign_in_as("u1");
  // Signing in again finds the id stored for u1 instead of making a third one.
  EXPECT_EQ(device_id(*core), first);
  EXPECT_EQ(kv_string(core->store, "device_identity_owner"), "u1");
}

} // namespace
} // namespace lanternix::core::test
