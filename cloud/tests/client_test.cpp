// The transport against the cloud stand-in on loopback: what a request carries, how replies and
// failures come back.
#include "cloud/client.hpp"

#include "testing/peers/cloud/cloud_standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace lanternix::cloud {
namespace {

namespace json = boost::json;
using lanternix::testing::CloudFault;
using lanternix::testing::CloudStandIn;

// Drives one coroutine to its end on an io_context of its own. `co_spawn` only queues the work and
// `run` carries it out, so asking the future first would wait forever. An exception thrown in the
// task comes out of `get`.
template <typename T> T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(CloudClient, SendsJsonWithBearerAndUserAgent) {
  CloudStandIn cloud;
  // The canned reply is set under method and path, and `fail` serves for a 200 as well. The
  // request below adds "?x=1" and is still expected under the same key.
  cloud.fail("PUT /v1/things", CloudFault{200, R"({"ok":true})", {}, -1});
  HttpRequest request{"PUT", cloud.base_url() + "/v1/things?x=1", "tok-1",
                      json::value{{"a", 1}}};
  auto reply = run(shared_cloud_client().send(request));
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ(reply->body, (json::value{{"ok", true}}));
  auto seen = cloud.requests_of("PUT /v1/things");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[0].headers["user-agent"], cloud_user_agent());
  EXPECT_TRUE(cloud_user_agent().starts_with("lanternix-linux/"));
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].json(), (json::value{{"a", 1}}));
}

TEST(CloudClient, BodiesThatAreNotJsonReadAsNull) {
  CloudStandIn cloud;
  cloud.fail("GET /v1/a", CloudFault{200, "plain words", {}, -1});
  // An error status with an empty body must still arrive as a reply: a 502 is an answer from the
  // server, not a transport failure, and its body reads as null like the plain words above.
  cloud.fail("GET /v1/b", CloudFault{502, "", {}, -1});
  for (const char* path : {"/v1/a", "/v1/b"}) {
    auto reply = run(shared_cloud_client().send({"GET", cloud.base_url() + path, {}, {}}));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->body.is_null()) << path;
  }
}

TEST(CloudClient, AReplySlowerThanTheDeadlineTimesOut) {
  CloudStandIn cloud;
  // The reply is held back for 3000 ms against a deadline of 200 ms, a gap wide enough that a slow
  // machine does not change which comes first.
  cloud.fail("GET /v1/slow", CloudFault{200, "{}", std::chrono::milliseconds(3000), -1});
  CloudClient quick(ClientSettings{std::chrono::milliseconds(200), cloud_user_agent()});
  auto reply = run(quick.send({"GET", cloud.base_url() + "/v1/slow", {}, {}}));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().timed_out);
  EXPECT_EQ(transport_error_to_rpc(reply.error()).code, "timeout");
}

TEST(CloudClient, AReplyPastTheCapFailsWithoutBeingHeld) {
  CloudStandIn cloud;
  // A valid JSON string of 5000 characters and two quotes, 5002 bytes in all: over the 4096 cap of
  // the first client and exactly the cap of the second.
  const std::string body = "\"" + std::string(5000, 'x') + "\"";
  cloud.fail("GET /v1/big", CloudFault{200, body, {}, -1});
  const std::string url = cloud.base_url() + "/v1/big";
  CloudClient capped(ClientSettings{std::chrono::seconds(30), cloud_user_agent(), 4096});
  auto refused = run(capped.send({"GET", url, {}, {}}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_EQ(refused.error().description, "the reply is larger than 4096 bytes");
  // The limit is inclusive, so a body of 5002 bytes under a cap of 5002 must be read whole.
  CloudClient exact(ClientSettings{std::chrono::seconds(30), cloud_user_agent(), body.size()});
  auto read = run(exact.send({"GET", url, {}, {}}));
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read->body, json::value(std::string(5000, 'x')));
  EXPECT_EQ(shared_cloud_client().settings().max_reply_bytes, 16u << 20);
}

TEST(CloudClient, RefusesPlainHttpToOtherHostsBeforeSending) {
  // Names under .invalid never resolve, so a failure alone would prove little; the "HTTPS only"
  // text shows that the refusal came from the rule and not from a failed lookup.
  auto reply = run(shared_cloud_client().send(
      {"GET", "http://cloud.example.invalid/v1/x", std::string("secret-token"), {}}));
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().timed_out);
  EXPECT_NE(reply.error().description.find("HTTPS only"), std::string::npos);
  // The request did carry this token, so the error text is checked for not repeating it.
  EXPECT_EQ(reply.error().description.find("secret-token"), std::string::npos);
}

TEST(CloudClient, ConnectionRefusedIsANetworkError) {
  std::string url;
  {
    CloudStandIn gone;
    url = gone.base_url() + "/v1/x";
  }
  auto reply = run(shared_cloud_client().send({"GET", url, {}, {}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(transport_error_to_rpc(reply.error()).code, "network");
}

TEST(GetJson, AnswersTheDocumentOrTheMappedError) {
  CloudStandIn cloud;
  cloud.fail("GET /keys", CloudFault{200, R"({"keys":[]})", {}, -1});
  // The body is empty, so the "not_found" below can come only from the status.
  cloud.fail("GET /gone", CloudFault{404, "", {}, -1});
  auto document = run(get_json(shared_cloud_client(), cloud.base_url() + "/keys"));
  ASSERT_TRUE(document);
  EXPECT_EQ(*document, (json::value{{"keys", json::array{}}}));
  auto missing = run(get_json(shared_cloud_client(), cloud.base_url() + "/gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
}

// A space or a line break inside the method would change the shape of the request line, which is
// why such names are refused along with the empty one.
TEST(HttpMethod, TokenCharactersOnly) {
  EXPECT_TRUE(valid_http_method("PATCH"));
  EXPECT_FALSE(valid_http_method(""));
  EXPECT_FALSE(valid_http_method("GET /x"));
  EXPECT_FALSE(valid_http_method("G\r\nX"));
}

} // namespace
} // namespace lanternix::cloud
