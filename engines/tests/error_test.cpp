/*
 * Checks how engine errors are built, worded and turned into data. One table runs each error kind
 * through its code, its display text and its Chinese and English messages, and further tests cover
 * the JSON data attached to some errors and the words for engine kinds. The rest feeds in failures
 * from the MongoDB driver and Elasticsearch replies and checks the engine error or detail text
 * made from them. Expected texts are compared whole, so a change of wording has to be made here
 * too.
 */
#include "base/json_text.hpp"
#include "engines/error.hpp"
#include "engines/foreign_error.hpp"
#include "engines/kind.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

struct ErrorTextCase {
  EngineError error;
  std::string code;
  // The display text puts a prefix before the detail for most kinds, such as "connect failed: ";
  // the messages below carry the detail without it.
  std::string display;
  std::string chinese;
  std::string english;
};

class EngineErrorTexts : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(EngineErrorTexts, CodeDisplayAndBothLanguages) {
  const auto& c = GetParam();
  EXPECT_EQ(engine_error_code(c.error.kind), c.code);
  EXPECT_EQ(engine_error_text(c.error), c.display);
  EXPECT_EQ(engine_error_message(c.error, Language::Chinese), c.chinese);
  EXPECT_EQ(engine_error_message(c.error, Language::English), c.english);
}

// Errors that carry a detail repeat it unchanged in both languages. Those with fixed wording, such
// as tls_required and timeout, are the ones that differ between Chinese and English.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineErrorTexts,
    ::testing::Values(
        ErrorTextCase{connect_error("refused"), "connect", "connect failed: refused", "refused",
                      "refused"},
        ErrorTextCase{auth_error("bad password"), "auth", "authentication failed: bad password",
                      "bad password", "bad password"},
        ErrorTextCase{query_error("statement 2: syntax error"), "query",
                      "statement 2: syntax error", "statement 2: syntax error",
                      "statement 2: syntax error"},
        ErrorTextCase{tls_required_error(), "tls_required",
                      "TLS is required but the server does not offer it",
                      "这个环境要求 TLS，但服务器没有提供加密连接",
                      "This environment requires TLS, but the server offers no encrypted "
                      "connection"},
        ErrorTextCase{cert_unknown_error("ab:cd", "CN=db", true), "cert_unknown",
                      "the server certificate is not trusted (sha256 ab:cd, CN=db)",
                      "服务器证书不受信任：首次连接请核对指纹后信任",
                      "The server certificate isn't trusted: check its fingerprint and trust it "
                      "on first connect"},
        ErrorTextCase{cert_changed_error("aa", "bb"), "cert_changed",
                      "the server certificate changed: expected aa, got bb",
                      "服务器证书指纹变了——可能有中间人，已拒绝连接",
                      "The server certificate changed — possible man-in-the-middle; connection "
                      "refused"},
        ErrorTextCase{read_only_error("INSERT writes"), "read_only", "read-only: INSERT writes",
                      "INSERT writes", "INSERT writes"},
        ErrorTextCase{unsupported_error("explain"), "unsupported", "unsupported: explain",
                      "explain", "explain"},
        ErrorTextCase{parse_error("line 1"), "parse", "parse error: line 1", "line 1", "line 1"},
        ErrorTextCase{timeout_error(), "timeout", "timed out", "超时", "Timed out"}));

// The JSON is compared as text, so the order of the keys matters as well as their names.
TEST(EngineErrorData, CertificateErrorsAndPlacedQueryErrorsCarryData) {
  auto unknown = engine_error_data(cert_unknown_error("ab", "CN=x", true));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(base::to_json_text(*unknown),
            R"({"fingerprint":"ab","subject":"CN=x","selfSigned":true})");
  auto changed = engine_error_data(cert_changed_error("old", "new"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(base::to_json_text(*changed), R"({"expected":"old","got":"new"})");
  EXPECT_FALSE(engine_error_data(timeout_error()));
  // Without a position a query error has no data, so the caller gets nothing rather than zeros.
  EXPECT_FALSE(engine_error_data(query_error("x")));
  // A statement's fault the server placed: where, for the editor to mark.
  EngineError placed = query_error("syntax error");
  placed.line = 3;
  placed.column = 25;
  auto place = engine_error_data(placed);
  ASSERT_TRUE(place);
  EXPECT_EQ(base::to_json_text(*place), R"({"line":3,"column":25})");
}

// Turns each kind into its word and back, so a word missing in either direction shows up.
TEST(EngineKindWords, RoundTrip) {
  for (auto kind : {EngineKind::Mysql, EngineKind::Postgres, EngineKind::Redis, EngineKind::Mongo,
                    EngineKind::Elastic}) {
    EXPECT_EQ(engine_kind_from_text(engine_kind_text(kind)), kind);
  }
  EXPECT_EQ(engine_kind_text(EngineKind::Elastic), "elastic");
  // Pins the numeric value, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(EngineKind::Postgres), 1);
  // Matching is by exact case: "postgres" is the word, "Postgres" is not.
  EXPECT_FALSE(engine_kind_from_text("Postgres"));
  EXPECT_FALSE(engine_kind_from_text(""));
}

TEST(MongoErrorText, ByDriverErrorKind) {
  EXPECT_EQ(mongo_error_text({MongoErrorKind::Authentication, "denied"}), auth_error("denied"));
  // Codes 13 and 18 arrive as ordinary command failures but count as authentication errors; code
  // 50 below becomes a timeout and loses its message.
  EXPECT_EQ(mongo_error_text({MongoErrorKind::Command, "no", 13, "Unauthorized"}),
            auth_error("no"));
  EXPECT_EQ(mongo_error_text({MongoErrorKind::Command, "no", 18, "AuthenticationFailed"}),
            auth_error("no"));
  auto timeout =
      mongo_error_text({MongoErrorKind::Command, "took too long", 50, "MaxTimeMSExpired"});
  EXPECT_EQ(engine_error_text(timeout), "timed out");
  EXPECT_EQ(
      mongo_error_text({MongoErrorKind::Command, "ns does not exist", 26, "NamespaceNotFound"}),
      query_error("ns does not exist (NamespaceNotFound)"));
  // Without a code name there is nothing to add, so no empty brackets follow the message.
  EXPECT_EQ(mongo_error_text({MongoErrorKind::Command, "bad value", 2, ""}),
            query_error("bad value"));
  EXPECT_EQ(mongo_error_text({MongoErrorKind::Io, "connection reset"}),
            connect_error("connection reset"));
  EXPECT_EQ(mongo_error_text({MongoErrorKind::Other, "Kind: weird, labels: {}"}),
            query_error("Kind: weird, labels: {}"));
}

// The summary keeps each server's address and the text between "Error: Kind: " and ", labels",
// then adds the replica set name. With Set Name None that ending is left out, and a server without
// an error shows just its address.
TEST(ServerSelectionSummary, NamesEachServerWithItsFailure) {
  std::string message =
      "Server selection timeout: None of the available servers suitable for criteria "
      "Predicate. Topology: { Type: ReplicaSetNoPrimary, Set Name: rs0, Servers: [ "
      "{ Address: db1:27017, Type: Unknown, Error: Kind: I/O error: Connection refused, labels: "
      "{} }, { Address: db2:27017, Type: Unknown, Error: Kind: timed out, labels: {} } ] }";
  EXPECT_EQ(mongo_error_text({MongoErrorKind::ServerSelection, message}),
            connect_error("Server selection timeout — db1:27017 (I/O error: Connection refused); "
                          "db2:27017 (timed out) (replica set rs0)"));
  EXPECT_EQ(server_selection_summary("Topology: { Set Name: None, Servers: [ { Address: a:1, "
                                     "Type: Unknown } ] }"),
            "Server selection timeout — a:1");
  // Text in which no servers are found comes back unchanged, so nothing the driver said is lost.
  EXPECT_EQ(server_selection_summary("no servers at all"), "no servers at all");
}

struct EsDetailCase {
  std::uint16_t status;
  std::string body;
  std::string detail;
};

class EsErrorDetail : public ::testing::TestWithParam<EsDetailCase> {};

TEST_P(EsErrorDetail, FromTheReply) {
  // Starts without JSON and adds it only if the body parses, so an empty or plain-text body
  // reaches the formatter as text alone.
  EsErrorReply reply{GetParam().status, GetParam().body, std::nullopt};
  boost::system::error_code ec;
  auto parsed = boost::json::parse(reply.body, ec);
  if (!ec) {
    reply.json = parsed;
  }
  EXPECT_EQ(engine_error_detail(reply), GetParam().detail);
}

// A root cause wins over the outer error, so "inner" is reported and "outer" is not. A reason
// without a type is introduced by "error", and an error object without a reason falls back to the
// raw body.
INSTANTIATE_TEST_SUITE_P(
    Cases, EsErrorDetail,
    ::testing::Values(
        EsDetailCase{403, "", "HTTP 403 Forbidden"},
        EsDetailCase{404, "  \n", "HTTP 404 Not Found"},
        EsDetailCase{799, "", "HTTP 799 <unknown status code>"},
        EsDetailCase{400, R"({"error":"bad thing"})", "bad thing (400)"},
        EsDetailCase{400,
                     R"({"error":{"root_cause":[{"type":"parsing_exception","reason":"inner"}],)"
                     R"("type":"search_phase_execution_exception","reason":"outer"}})",
                     "parsing_exception: inner (400)"},
        EsDetailCase{500, R"({"error":{"reason":"outer only"}})", "error: outer only (500)"},
        EsDetailCase{500, R"({"error":{"type":"x"}})", R"(HTTP 500: {"error":{"type":"x"}})"},
        EsDetailCase{502, " Bad gateway\n", "HTTP 502: Bad gateway"}));

// Each character takes two bytes, so 500 characters are 1000 of the 4000 bytes. A cut at 500 bytes
// would keep just 250 characters and fail.
TEST(EsErrorDetail, PlainBodyCutTo500Characters) {
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    body += "\xC3\xA9"; // two bytes, one character
  }
  auto detail = engine_error_detail({500, body, std::nullopt});
  EXPECT_EQ(detail, "HTTP 500: " + body.substr(0, 1000));
}

} // namespace
} // namespace lanternix::engines
