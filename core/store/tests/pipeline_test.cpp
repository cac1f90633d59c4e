/*
 * Checks a saved pipeline's JSON forms: the body written and read back, the messages that
 * unreadable text gives, and the listing items with their sort order. The round trip works on
 * parsed values, while pipeline_body_from_text begins with raw text and so also meets broken
 * syntax and repeated names. The tests share no state and open no store.
 */
#include "base/json_text.hpp"
#include "core/store/pipeline.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

TEST(PipelineBodyJson, WritesInOrderAndReadsBack) {
  PipelineBody body{"c1", "shop", "orders", "Signups by source", R"([{ $match: {} }])", "u7"};
  EXPECT_EQ(to_json_text(pipeline_body_json(body)),
            R"({"connId":"c1","db":"shop","coll":"orders","name":"Signups by source",)"
            R"("stages":"[{ $match: {} }]","updatedBy":"u7"})");
  EXPECT_EQ(pipeline_body_from_json(pipeline_body_json(body)).value(), body);

  // Without an updater the body form omits the member, whereas the listing item writes updatedBy
  // as null.
  body.updated_by.reset();
  EXPECT_FALSE(pipeline_body_json(body).contains("updatedBy"));
  EXPECT_EQ(pipeline_body_from_json(pipeline_body_json(body)).value(), body);
}

TEST(PipelineBodyJson, ReadingFailuresNameTheField) {
  struct Case {
    const char* text;
    const char* outcome; // the failure, or "ok"
  };
  // Unknown members are ignored, even when names repeat inside them, but a known field given twice
  // fails. When several fields are missing, as in {"db":"d"}, the one reported is connId, the
  // first in written order.
  const std::vector<Case> cases = {
      {R"({"connId":"c","db":"","coll":"","name":"n","stages":"[]","other":1})", "ok"},
      {R"({"connId":"c","db":"d","coll":"k","name":"n","stages":"[]","updatedBy":null})", "ok"},
      {R"({"connId":"c","db":"d","coll":"k","name":"n"})", "missing field `stages`"},
      {R"({"db":"d"})", "missing field `connId`"},
      {R"({"connId":"c","db":"d","coll":"k","name":"n","stages":[]})",
       "invalid type: sequence, expected a string"},
      {R"({"connId":"c","db":"d","coll":"k","name":"a","name":"b","stages":"[]"})",
       "duplicate field `name`"},
      {R"({"connId":"c","db":"d","coll":"k","name":"n","stages":"[]","x":{"a":1,"a":2}})", "ok"},
      {R"(["c"])", "invalid type: sequence, expected struct PipelineBody"},
  };
  for (const Case& c : cases) {
    auto body = pipeline_body_from_text(c.text);
    // The left side is a std::string, so the characters of outcome are compared and not its
    // pointer.
    EXPECT_EQ(body ? std::string("ok") : body.error(), c.outcome) << c.text;
  }
  EXPECT_FALSE(pipeline_body_from_text("{\"connId\":")) << "text that is not JSON";
}

TEST(PipelineListing, ItemFormAndByteOrderByName) {
  PipelineBody body{"c1", "d", "k", "B", "[{$match:{}}]", std::nullopt};
  // The item's stages come from the parsed argument, and its source is the body's stages text
  // unchanged, here with an unquoted $match.
  json::object item =
      pipeline_item("p1", body, json::parse(R"([{"$match":{}}])"), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(to_json_text(item), R"({"id":"p1","name":"B","stages":[{"$match":{}}],)"
                                R"("source":"[{$match:{}}]","updatedBy":null,)"
                                R"("updatedAt":"2026-01-02T03:04:05+00:00"})");

  // n is the entry's position in the input, so the sorted numbers also show stability: the two
  // entries named a stay 3 before 6.
  json::array items = json::parse(R"([{"name":"b","n":1},{"name":"B","n":2},{"name":"a","n":3},
      {"name":"ab","n":4},{"name":5,"n":5},{"name":"a","n":6},{"n":7},{"name":"é","n":8},
      {"name":"z","n":9}])")
                          .as_array();
  sort_pipeline_items(items);
  std::vector<std::int64_t> order;
  for (const json::value& entry : items) {
    order.push_back(entry.at("n").as_int64());
  }
  // Non-text names first in their order; then B < a = a < ab < b < z < é (UTF-8 bytes).
  EXPECT_EQ(order, (std::vector<std::int64_t>{5, 7, 2, 3, 6, 4, 1, 9, 8}));
}
