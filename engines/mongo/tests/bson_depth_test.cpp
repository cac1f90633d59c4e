/*
 * Checks where bson_depth_within draws its line and how from_bson folds a repeated key. The nested
 * helper builds documents of a chosen depth with a loop, so thousands of levels cost it no call
 * stack. Its result is an independent copy that BsonPtr owns.
 */
#include "engines/mongo/bson_value.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace lanternix::engines {
namespace {

struct Level {
  bson_t doc;
};

// A document of `levels` documents nested in one another, the innermost holding {"x": 1}.
BsonPtr nested(int levels) {
  // Each open child writes into its parent's buffer, so the elements must not move; the vector
  // gets its full size here.
  std::vector<Level> open(static_cast<std::size_t>(levels) + 1);
  bson_init(&open[0].doc);
  for (int i = 0; i < levels; ++i) {
    bson_append_document_begin(&open[i].doc, "a", 1, &open[i + 1].doc);
  }
  bson_append_int32(&open[levels].doc, "x", 1, 1);
  for (int i = levels; i > 0; --i) {
    bson_append_document_end(&open[i - 1].doc, &open[i].doc);
  }
  BsonPtr copy(bson_copy(&open[0].doc));
  bson_destroy(&open[0].doc);
  return copy;
}

TEST(BsonDepth, RefusesWhatNestsDeeperThanTheLimit) {
  EXPECT_TRUE(bson_depth_within(nested(max_bson_depth - 1).get()));
  EXPECT_FALSE(bson_depth_within(nested(max_bson_depth).get()));
  // Far deeper than any stack would take in a recursive walk.
  EXPECT_FALSE(bson_depth_within(nested(3000).get()));
  // Three nested levels plus the outermost document make four, so 4 passes and 3 fails.
  EXPECT_TRUE(bson_depth_within(nested(3).get(), 4));
  EXPECT_FALSE(bson_depth_within(nested(3).get(), 3));
}

TEST(BsonDepth, ARepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
  BsonPtr doc(bson_new());
  bson_append_int32(doc.get(), "a", 1, 1);
  bson_append_int32(doc.get(), "b", 1, 2);
  bson_append_int32(doc.get(), "a", 1, 3);
  const BsonDoc read = from_bson(doc.get());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.entries()[0].first, "a");
  EXPECT_EQ(read.entries()[0].second, int32_value(3));
  EXPECT_EQ(read.entries()[1].first, "b");
}

} // namespace
} // namespace lanternix::engines
