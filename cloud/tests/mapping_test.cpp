// The error table, the address settings and the token payload: pure functions, tested by table.
#include "base/language.hpp"
#include "cloud/addresses.hpp"
#include "cloud/errors.hpp"
#include "cloud/token.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <gtest/gtest.h>

namespace lanternix::cloud {
namespace {

namespace json = boost::json;

// The tables expect English texts. The destructor sets the other language outright and does not
// restore an earlier choice, so a test that depends on the language must set it for itself.
struct EnglishTexts : ::testing::Test {
  EnglishTexts() { base::set_language_english(true); }
  ~EnglishTexts() override { base::set_language_english(false); }
};

struct MappingCase {
  std::uint16_t status;
  std::string body; // JSON text, or anything else for a body that is not JSON
  std::string code;
  std::string message;
  // Read by the cloud test only, as "data is present and equals the body"; the site test compares
  // the data of each row instead.
  bool carries_body;
};

using ErrorTable = EnglishTexts;

// Rows come in contrasting groups. "in_use" sends a message that must lose to the table's text,
// while the unnamed 403 "nope" has its "Admins only" shown. A 401 ignores the message it is sent.
// The last rows cover statuses without a case, a 2xx among them.
TEST_F(ErrorTable, MapsEachStatusAndNamedError) {
  const MappingCase cases[] = {
      {409, R"({"error":"in_use","message":"cloud words"})", "in_use",
       "Connections still go through this tunnel", true},
      {409, R"({"error":"whatever"})", "conflict",
       "Someone else changed this in the meantime — reloaded", true},
      {409, R"({"error":"team_taken"})", "team_taken",
       "This Solvance team already has a Lanternix workspace", true},
      {400, R"({"error":"bad_name"})", "bad_request", "bad_name", false},
      {400, "", "bad_request", "", false},
      {401, R"({"error":"x","message":"ignored"})", "signed_out",
       "Please sign in to your Solvance account again", false},
      {403, R"({"error":"not_a_member","message":"ignored"})", "not_a_member",
       "You're not in this team on Solvance", true},
      {403, R"({"error":"nope","message":"Admins only"})", "forbidden", "Admins only", false},
      {403, "{}", "forbidden", "Not allowed", false},
      {404, "{}", "not_found", "Not found in the cloud", false},
      {410, "{}", "expired", "The invitation has expired", false},
      {429, "{}", "rate_limited", "Too many attempts — try again later", false},
      {503, "", "unavailable", "The cloud service is unavailable right now", false},
      {503, R"({"error":"maintenance","message":"Back at noon"})", "maintenance", "Back at noon",
       false},
      {500, R"({"error":"boom"})", "network", "Cloud error 500 boom", false},
      {502, "<html>", "network", "Cloud error 502 ", false},
      {204, "{}", "network", "Cloud error 204 ", false},
  };
  for (const auto& c : cases) {
    // Parsing with an error code does not throw, so "" and "<html>" become the null body that the
    // client also gives for a reply that is not JSON.
    boost::system::error_code ec;
    json::value body = json::parse(c.body, ec);
    if (ec) {
      body = nullptr;
    }
    const CloudError error = cloud_error_to_rpc(c.status, body);
    EXPECT_EQ(error.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error.message, c.message) << c.status << " " << c.body;
    // For rows marked false the optional must be empty, not merely hold null.
    EXPECT_EQ(error.data.has_value(), c.carries_body) << c.status << " " << c.body;
    if (c.carries_body) {
      EXPECT_EQ(*error.data, body);
    }
  }
}

// The same body can map differently from the cloud's table: an unnamed 409 keeps its own error
// word as the code here, and a 400 without one becomes "network" where the cloud says
// "bad_request". For a 403 only "wrong_account" lets the reply's message through.
TEST_F(ErrorTable, MapsTheSitesTeamServiceReplies) {
  const MappingCase cases[] = {
      {403, R"({"error":"wrong_account"})", "wrong_account",
       "This invitation is for another email address", true},
      {403, R"({"error":"wrong_account","message":"Use ann@x"})", "wrong_account", "Use ann@x", true},
      {403, R"({"error":"nope","message":"ignored"})", "forbidden",
       "Only the team's owners and admins can do this on Site", true},
      {409, R"({"error":"conflict","message":"x"})", "conflict", "x", true},
      {409, R"({"error":"conflict"})", "conflict", "conflict", true},
      {409, R"({"error":"already_member","message":"ignored"})", "already_member",
       "They're already in this team", true},
      {409, R"({"error":"too_many_teams"})", "too_many_teams", "An account can be in at most 20 teams",
       true},
      {409, "", "network", "Site error 409 ", true},
      {400, "", "network", "Site error 400 ", true},
      {400, R"({"error":"slug_taken"})", "slug_taken", "slug_taken", true},
      {401, "{}", "signed_out", "Please sign in to your Solvance account again", true},
      {404, "{}", "not_found", "That team or invitation isn't on Site", true},
      {404, R"({"message":"No such invite"})", "not_found", "No such invite", true},
      {429, "{}", "rate_limited", "Too many attempts — try again later", true},
      {500, R"({"error":"boom"})", "network", "Site error 500 boom", true},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    json::value body = json::parse(c.body, ec);
    if (ec) {
      body = nullptr;
    }
    // The name passed here is the one that shows up in the expected texts, as in "isn't on Site"
    // and "Site error 500 boom".
    const CloudError error = site_error_to_rpc(c.status, body, "Site");
    EXPECT_EQ(error.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error.message, c.message) << c.status << " " << c.body;
    // The expected error word is taken from the row's own body, the empty text when there is none.
    // `as_string` throws on another type, and the word is pasted into JSON below without escaping,
    // so rows need a plain string here.
    const std::string code = body.is_object() && body.as_object().contains("error")
                                 ? std::string(body.at("error").as_string())
                                 : "";
    // Comparing text and not values also fixes the order of the members: "site" first, then
    // "error".
    EXPECT_EQ(base::to_json_text(error.data.value()),
              R"({"site":true,"error":")" + code + R"("})");
  }
}

TEST(ErrorTexts, FollowTheLanguage) {
  // Set explicitly, because this test is outside the English fixture and should not depend on
  // which test ran before.
  base::set_language_english(false);
  EXPECT_EQ(cloud_error_to_rpc(404, nullptr).message, "云端没有这条记录");
  // The description "x" must not appear: a timeout has a fixed text, while the next line shows
  // "refused" being filled in.
  EXPECT_EQ(transport_error_to_rpc({true, "x"}).message, "网络超时");
  EXPECT_EQ(transport_error_to_rpc({false, "refused"}).message, "网络错误：refused");
}

// The override counts only while the gate variable is set, and an empty gate is set too. With the
// gate open an empty address is taken as it is and a trailing slash is kept, but bytes that are
// not UTF-8 fall back to the default.
TEST(Addresses, EnvironmentOverridesNeedTheGate) {
  struct Case {
    const char* cloud; // nullptr: unset
    const char* gate;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/", nullptr, std::string(default_cloud_base)},
      {"http://127.0.0.1:9/", "", "http://127.0.0.1:9/"},
      {"", "1", ""},
      {"\xff\xfe", "1", std::string(default_cloud_base)},
      {nullptr, "1", std::string(default_cloud_base)},
  };
  for (const auto& c : cases) {
    // Both variables belong to the whole process, so each case sets or unsets both, overwriting
    // what the case before left. Unsetting is kept apart from setting "", since the two have
    // different results.
    c.cloud ? setenv("LANTERNIX_CLOUD", c.cloud, 1) : unsetenv("LANTERNIX_CLOUD");
    c.gate ? setenv("LANTERNIX_ALLOW_ENV", c.gate, 1) : unsetenv("LANTERNIX_ALLOW_ENV");
    EXPECT_EQ(cloud_base_url(), c.expected) << (c.cloud ? c.cloud : "(unset)");
  }
  unsetenv("LANTERNIX_CLOUD");
  setenv("LANTERNIX_ALLOW_ENV", "1", 1);
  setenv("LANTERNIX_SITE", "http://127.0.0.1:8", 1);
  EXPECT_EQ(site_base_url(), "http://127.0.0.1:8");
  // Only the gate is removed while the site's address stays set, so the default returning below is
  // the gate's doing.
  unsetenv("LANTERNIX_ALLOW_ENV");
  EXPECT_EQ(site_base_url(), default_site_base);
  // Removed so that tests running later in this process do not see it.
  unsetenv("LANTERNIX_SITE");
}

TEST(Addresses, PlainHttpOnlyToThisComputer) {
  const std::pair<std::string, bool> cases[] = {
      {"https://cloud.example.com/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://localhost/x", true},
      {"http://[::1]:80/x", true},
      {"http://cloud.example.com/v1", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"ftp://127.0.0.1/x", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(plain_http_allowed(url), allowed) << url;
  }
}

TEST(JwtPayload, ReadsTheMiddlePart) {
  // The object is 12 bytes long, which encodes to 16 characters without padding even though
  // padding is asked for. The "==" added further down is therefore surplus and must be dropped
  // before decoding.
  const std::string object = base::base64_encode(std::string_view(R"({"sub":"u1"})"),
                                                 base::Padding::with); // "eyJzdWIiOiJ1MSJ9"
  const json::value sub{{"sub", "u1"}};
  EXPECT_EQ(jwt_payload("h." + object + ".s"), sub);
  EXPECT_EQ(jwt_payload("h." + object + "==.s"), sub);
  // A token that ends after its second part is still read; the signature part is not required.
  EXPECT_EQ(jwt_payload("h." + object), sub);
  // "-_8" decodes to bytes that are not JSON; '+' is outside the URL-safe alphabet.
  EXPECT_TRUE(jwt_payload("h.-_8.s").is_null());
  EXPECT_TRUE(jwt_payload("h.ab+c.s").is_null());
  EXPECT_TRUE(jwt_payload("no-dot-at-all").is_null());
  EXPECT_TRUE(jwt_payload("h.bm90IGpzb24.s").is_null()); // "not json"
}

} // namespace
} // namespace lanternix::cloud
