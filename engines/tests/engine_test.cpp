// The pure pieces of connect: JSON and version readers, percent-encoding, the server facts read
// from the probe rows, connect options and capability words.
#include "engines/engine.hpp"
#include "engines/json_read.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;

// Text and numbers follow different rules. Negative text gives 0, while a negative number gives no
// value; text too large for 64 bits stops at the maximum, and a fraction is cut off, so 2.9 gives
// 2.
TEST(JsonRead, UnsignedNumbers) {
  EXPECT_EQ(json_u64(json::value("+42")), 42u);
  EXPECT_EQ(json_u64(json::value(" 7 ")), 7u);
  EXPECT_EQ(json_u64(json::value("1e3")), 1000u);
  EXPECT_EQ(json_u64(json::value("abc")), std::nullopt);
  EXPECT_EQ(json_u64(json::value("-5")), 0u);
  EXPECT_EQ(json_u64(json::value("99999999999999999999")), UINT64_MAX);
  EXPECT_EQ(json_u64(json::value(-1)), std::nullopt);
  EXPECT_EQ(json_u64(json::value(2.9)), 2u);
  EXPECT_EQ(json_u64(json::value(true)), std::nullopt);
}

// Truth depends on the type as well as the value: the integer -3 is true but the floating 1.0 is
// not, and the text "t" counts while "Yes" does not.
TEST(JsonRead, TruthAndText) {
  EXPECT_FALSE(truthy(json::value("Yes")));
  EXPECT_TRUE(truthy(json::value("t")));
  EXPECT_TRUE(truthy(json::value(-3)));
  EXPECT_FALSE(truthy(json::value(1.0)));
  EXPECT_EQ(json_text(json::value(nullptr)), std::nullopt);
  EXPECT_EQ(json_text(json::value("16.4")), "16.4");
  EXPECT_EQ(json_text(json::parse(R"({"a":[1,true]})")), R"({"a":[1,true]})");
}

TEST(JsonRead, Versions) {
  using V = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(parse_version("16.4 (Debian 16.4-1)"), V(16, 4));
  EXPECT_EQ(parse_version("8.0.36-log"), V(8, 0));
  EXPECT_EQ(parse_version("10.11.6-MariaDB"), V(10, 11));
  EXPECT_EQ(parse_version("7"), V(7, 0));
  // Reading starts at the first character, so a leading letter leaves both parts at 0.
  EXPECT_EQ(parse_version("v1.2"), V(0, 0));
  EXPECT_EQ(parse_version(""), V(0, 0));
  // The major part doesn't fit 32 bits and becomes 0, but the minor part is still read.
  EXPECT_EQ(parse_version("99999999999.1"), V(0, 1));
}

TEST(Engine, PostgresServerFacts) {
  // The row holds the version text, the numeric version and the vector flag, in that order. In
  // 170002 the major is 17 and the minor 2.
  const Row modern = {json::value("17.2 (Debian)"), json::value("170002"), json::value(true)};
  const PgServerFacts facts = pg_server_facts(&modern);
  EXPECT_EQ(facts.version, "17.2");
  EXPECT_EQ(facts.major, 17u);
  EXPECT_EQ(facts.minor, 2u);
  EXPECT_TRUE(facts.vector);

  // Before version 10 the number is split differently: 90624 stands for 9.6.24, so the minor is 6.
  const Row old = {json::value("9.6.24"), json::value("90624"), json::value(false)};
  EXPECT_EQ(pg_server_facts(&old).major, 9u);
  EXPECT_EQ(pg_server_facts(&old).minor, 6u);
  EXPECT_FALSE(pg_server_facts(&old).vector);

  // A null row gives an empty version and zeros instead of failing.
  const PgServerFacts none = pg_server_facts(nullptr);
  EXPECT_EQ(none.version, "");
  EXPECT_EQ(none.major, 0u);
}

TEST(Engine, ConnectOptionsUseDefaultsAndSendNoEmptyPassword) {
  ConnParams params;
  params.host = "127.0.0.1";
  params.port = 5432;
  params.user = "";
  params.password = "";
  // Without a TLS peer the options say disable; any peer turns that into require, as checked
  // below.
  const PgConnectOptions plain = pg_connect_options(params, std::nullopt, "postgres");
  EXPECT_EQ(pg_option(plain, "user"), "postgres");
  EXPECT_EQ(pg_option(plain, "password"), std::nullopt);
  EXPECT_EQ(pg_option(plain, "sslmode"), "disable");
  EXPECT_EQ(pg_option(plain, "application_name"), "Lanternix");
  EXPECT_EQ(pg_option(pg_connect_options(params, TlsPeer{"ab", "ca"}, "postgres"), "sslmode"),
            "require");

  const MysqlConnectOptions mysql = mysql_connect_options(params, {});
  EXPECT_EQ(mysql.user, "root");
  EXPECT_EQ(mysql.password, std::nullopt);
  EXPECT_EQ(mysql.database, std::nullopt);
  EXPECT_FALSE(mysql.configure);
  // Three arbitrary bytes are enough, since what matters here is that the certificate isn't empty.
  EXPECT_TRUE(mysql_connect_options(params, DerCert{1, 2, 3}).configure);
}

TEST(Engine, MysqlCaps) {
  const Caps mariadb = mysql_caps("10.11.6-MariaDB-1", 10);
  EXPECT_TRUE(mariadb.at("mariadb"));
  EXPECT_TRUE(mariadb.at("vector"));
  const Caps mysql = mysql_caps("8.0.36", 8);
  EXPECT_FALSE(mysql.at("mariadb"));
  EXPECT_FALSE(mysql.at("vector"));
  // The map sorts its words, so "explain" comes first whatever the insertion order.
  EXPECT_EQ(mysql.begin()->first, "explain"); // ordered by word
}

} // namespace
} // namespace lanternix::engines
