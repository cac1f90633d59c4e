#include "core/teams/tests/account_fixture.hpp"

#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/pairing_records.hpp"

#include <boost/json/parse.hpp>
#include <cstdlib>

namespace lanternix::core::test {

namespace {

// curl may deliver a body in several pieces, so each is appended. Returning any other number than
// the bytes received would make curl abort the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

} // namespace

BrowserVisit browser_get(const std::string& url) {
  BrowserVisit visit;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns proxies off, including those named by environment variables, so
  // local visits go direct.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &visit.body);
  // A failed transfer keeps status 0 and an empty location, which is how a caller tells it from an
  // HTTP error.
  if (curl_easy_perform(easy) == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &visit.status);
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    // The text belongs to the curl handle, so it is copied before the cleanup below.
    visit.location = location ? location : "";
  }
  curl_easy_cleanup(easy);
  return visit;
}

// Takes the encoded "return" value, decodes it and swaps its last path segment for `query`, which
// therefore brings its own slash. From return=host%3A5000%2Fcb&s=1 it decodes host:5000/cb, cuts
// it to host:5000 and, given /cb?x=1, answers host:5000/cb?x=1.
std::string callback_address(const std::string& start_url, const std::string& query) {
  const auto from = start_url.find("return=") + 7;
  std::string encoded = start_url.substr(from, start_url.find('&', from) - from);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      decoded += encoded[i];
    }
  }
  return decoded.substr(0, decoded.rfind('/')) + query;
}

AccountFixture::AccountFixture() {
  // These variables hold for the whole process, so the destructor unsets them to keep them from
  // later tests.
  setenv("LANTERNIX_ALLOW_ENV", "1", 1);
  setenv("LANTERNIX_SITE", cloud->base_url().c_str(), 1);
  setenv("LANTERNIX_CLOUD", cloud->base_url().c_str(), 1);
  attach_cloud_links(core->workspaces.links);
}

AccountFixture::~AccountFixture() {
  // Comes first because the threads use this fixture's members, and destroying a std::thread that
  // is still joinable ends the process.
  join_browser();
  unsetenv("LANTERNIX_ALLOW_ENV");
  unsetenv("LANTERNIX_SITE");
  unsetenv("LANTERNIX_CLOUD");
}

void AccountFixture::follow_sign_in(std::vector<std::string> strays) {
  desktop->browser = [this, strays](std::string_view url) -> std::expected<void, std::string> {
    std::string start(url);
    {
      std::lock_guard lock(visits_mutex);
      start_urls.push_back(start);
    }
    // A separate thread lets the handler return to the sign-in at once, while the visits go on to
    // reach its callback. The start address and strays are captured by value because they outlive
    // this call.
    browsing.emplace_back([this, start, strays] {
      for (const auto& stray : strays) {
        auto visit = browser_get(callback_address(start, stray));
        std::lock_guard lock(visits_mutex);
        visits.push_back(visit);
      }
      auto site = browser_get(start);
      // Without a redirect an empty visit is recorded, so each start address still adds two
      // entries after its strays.
      auto callback = site.location.empty() ? BrowserVisit{} : browser_get(site.location);
      // Taken after both requests, so the lock isn't held during network traffic.
      std::lock_guard lock(visits_mutex);
      visits.push_back(site);
      visits.push_back(callback);
    });
    return {};
  };
}

void AccountFixture::join_browser() {
  for (auto& thread : browsing) {
    thread.join();
  }
  // A thread can be joined once, so the list is emptied for the next sign-in.
  browsing.clear();
}

std::string AccountFixture::sign_in_as(const std::string& user_id) {
  cloud->add_account(test_account(user_id));
  cloud->sign_in_as(user_id);
  follow_sign_in();
  auto answer = call("account.signIn");
  // Waits for the browser thread even though the call has answered, so `visits` is complete when
  // the test reads it.
  join_browser();
  return answer;
}

// Everything is derived from the id: "u1" gets the token "account-token-u1" and owns the team
// "t-u1".
testing::CloudAccount test_account(const std::string& user_id) {
  return {"account-token-" + user_id,
          user_id,
          "Name " + user_id,
          user_id + "@example.com",
          std::nullopt,
          boost::json::array{
              boost::json::object{{"id", "t-" + user_id}, {"name", "Team"}, {"role", "owner"}}}};
}

testing::CloudAccount person(const std::string& user_id, const std::string& email) {
  return {"account-token-" + user_id, user_id, "Name " + user_id, email, std::nullopt,
          boost::json::array{}};
}

AccountRec stored_account(const testing::CloudAccount& account) {
  return {account.token, account.name, account.email, std::nullopt, account.user_id};
}

boost::json::value result_of(const std::string& answer) {
  const boost::json::value parsed = boost::json::parse(answer);
  const bool answered = parsed.as_object().contains("result");
  // EXPECT is used because ASSERT can't return from a function with a value; the test goes on with
  // null.
  EXPECT_TRUE(answered) << answer;
  return answered ? parsed.at("result") : boost::json::value();
}

std::string text_at(const boost::json::value& value, std::string_view key) {
  return std::string(value.at(key).as_string());
}

boost::json::object dev_role(const std::string& env, std::string_view access) {
  return {{"id", "dev"},
          {"name", "Dev"},
          {"builtin", false},
          {"export", false},
          {"access", boost::json::object{{env, access}}},
          {"version", 1}};
}

OtherComputer::OtherComputer(const AccountRec& account) {
  auto opened = open_core(dir.path() / "data", sink, desktop);
  if (!opened) {
    // On failure `core` stays null and the test is marked failed, since a constructor can't return
    // an error.
    ADD_FAILURE() << opened.error();
    return;
  }
  core = *opened;
  attach_cloud_links(core->workspaces.links);
  store_account(*core, account);
}

OtherComputer::~OtherComputer() {
  end_core_on(pool, core);
}

// The order matters: the device is registered first, then the listing creates the local row for
// the workspace, and only then can the switch find it. An empty answer means no pairing id was
// stored.
std::string open_on_new_computer(OtherComputer& computer, const std::string& workspace_id) {
  EXPECT_TRUE(
      boost::asio::co_spawn(computer.pool, register_device(computer.core), boost::asio::use_future)
          .get());
  (void)result_of(computer.call("ws.list"));
  (void)result_of(computer.call("ws.switch", R"({"id":")" + workspace_id + R"("})"));
  const auto pairing = kv_value(computer.core->store, device_pairing_key(workspace_id));
  return pairing && pairing->is_string() ? std::string(pairing->get_string()) : std::string();
}

// Blocks the calling thread until the pool has run the request, so it belongs on the test's thread
// and not on the pool. `params` must be valid JSON, or the parse throws.
std::string OtherComputer::call(std::string method, std::string params) {
  auto answer =
      boost::asio::co_spawn(pool,
                            dispatch_in_scope(table, core, std::nullopt, std::move(method),
                                              boost::json::parse(params)),
                            boost::asio::use_future)
          .get();
  if (!answer) {
    return base::to_json_text(boost::json::object{{"error", rpc_error_json(answer.error())}});
  }
  return base::to_json_text(boost::json::object{{"result", *answer}});
}

} // namespace lanternix::core::test
