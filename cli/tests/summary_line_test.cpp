// lanx's summary lines, written from what a tool answered rather than in the window's language.
#include "cli/summary_line.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::cli {
namespace {

// Several answers carry a Chinese `summary` that must not come through: the expected line is
// English and built from counts. Two objects give "2 objects", one gives "1 object", and the redis
// answer is counted by its `sampledKeys` (40), not by its single pattern.
TEST(LanxSummaries, DescribeSaysWhatTheAnswerHolds) {
  struct Case {
    const char* answer;
    const char* summary;
  };
  const Case cases[] = {
      {R"({"engine":"postgres","objects":[{"name":"a"},{"name":"b"}],"summary":"2 个对象"})", "2 objects"},
      {R"({"engine":"postgres","objects":[{"name":"a"}]})", "1 object"},
      {R"({"engine":"redis","keyPatterns":[{"pattern":"user:*"}],"sampledKeys":40,"summary":"抽样 40 个 key"})", "40 keys sampled"},
      {R"({"columns":[{"name":"id"},{"name":"n"}],"indexes":[{"name":"pk"}],"summary":"2 列 · 1 个索引"})", "2 columns · 1 index"},
      {R"({"columns":[{"name":"id"}]})", "1 column · 0 indexes"},
      {R"({"fields":[{"name":"a"},{"name":"b"},{"name":"c"}]})", "3 fields"},
      {R"({"engine":"elastic","mappings":{}})", "Structure"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_summary(boost::json::parse(c.answer)), c.summary) << c.answer;
  }
}

TEST(LanxSummaries, ListingsAndWrites) {
  EXPECT_EQ(connections_summary(boost::json::parse(R"({"connections":[{}],"summary":"1 个连接"})")), "1 connection");
  EXPECT_EQ(connections_summary(boost::json::parse(R"({"connections":[]})")), "0 connections");
  EXPECT_EQ(write_summary(1, 7), "1 row affected · 7 ms");
  EXPECT_EQ(write_summary(3, 0), "3 rows affected · 0 ms");
  // A count sent as the double 12.0 reads as 12; a negative number, a text and a missing member
  // each read as 0.
  const auto result = boost::json::parse(R"({"affected":3,"elapsedMs":12.0,"other":-1,"text":"x"})");
  EXPECT_EQ(count_at(result, "affected"), 3u);
  EXPECT_EQ(count_at(result, "elapsedMs"), 12u);
  EXPECT_EQ(count_at(result, "other"), 0u);
  EXPECT_EQ(count_at(result, "text"), 0u);
  EXPECT_EQ(count_at(result, "missing"), 0u);
}

} // namespace
} // namespace lanternix::cli
