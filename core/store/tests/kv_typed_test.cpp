/*
 * Exercises the typed kv functions against a real store in a temporary directory, a new one for
 * each test. The tests cover which reads accept a stored JSON text, the exact text that writes
 * leave, the results once the table is gone, and the keys a workspace rewrite changes. Stored
 * texts go in through a raw write, so malformed JSON can be tried as well.
 */
#include "core/store/kv.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

class KvTyped : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }
  // A failed ASSERT returns from this helper only; the calling test runs on.
  void put(std::string_view key, std::string_view text) {
    ASSERT_TRUE(kv_set_text(*store_, key, text));
  }
  Store& store() { return *store_; }

private:
  // Declared before the store so that it is destroyed after it, when the connection has closed.
  testing::TempDir dir_ = testing::TempDir::create("lanternix-core-").value();
  std::optional<Store> store_;
};

struct FormCase {
  std::string stored;
  bool flag, string, integer, list, string_set, string_map, value;
};

// The table marks the borders between forms. 9223372036854775808 is one above the int64_t maximum,
// so it reads as a value but not as an integer, and 2.0 is no integer either. A list with a number
// in it is still a list but no string set. A stored null counts as a value, while text that is not
// JSON gives nothing, like a missing key.
TEST_F(KvTyped, EachReadGivesNothingForAnotherJsonForm) {
  // Which reads give a value for each stored text.
  const std::vector<FormCase> cases{
      {"true", true, false, false, false, false, false, true},
      {"\"true\"", false, true, false, false, false, false, true},
      {"1", false, false, true, false, false, false, true},
      {"-3", false, false, true, false, false, false, true},
      {"2.5", false, false, false, false, false, false, true},
      {"2.0", false, false, false, false, false, false, true},
      {"\"5\"", false, true, false, false, false, false, true},
      {"9223372036854775808", false, false, false, false, false, false, true},
      {"[\"a\",\"b\"]", false, false, false, true, true, false, true},
      {"[\"a\",1]", false, false, false, true, false, false, true},
      {"{\"a\":\"x\"}", false, false, false, false, false, true, true},
      {"{\"a\":1}", false, false, false, false, false, false, true},
      {"null", false, false, false, false, false, false, true},
      {"not json", false, false, false, false, false, false, false},
  };
  for (const FormCase& c : cases) {
    put("k", c.stored);
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(kv_flag(store(), "k").has_value(), c.flag);
    EXPECT_EQ(kv_string(store(), "k").has_value(), c.string);
    EXPECT_EQ(kv_int(store(), "k").has_value(), c.integer);
    EXPECT_EQ(kv_list(store(), "k").has_value(), c.list);
    EXPECT_EQ(kv_string_set(store(), "k").has_value(), c.string_set);
    EXPECT_EQ(kv_string_map(store(), "k").has_value(), c.string_map);
    EXPECT_EQ(kv_value(store(), "k").has_value(), c.value);
  }
  put("k", "-3");
  EXPECT_EQ(kv_int(store(), "k"), -3);
  EXPECT_FALSE(kv_flag(store(), "missing"));
  EXPECT_FALSE(kv_value(store(), "missing"));
}

TEST_F(KvTyped, WritesAreCompactJsonAndSetsAreSorted) {
  // The order is by bytes: Z (0x5A) comes before a (0x61), and é, whose UTF-8 starts with 0xC3,
  // comes last.
  ASSERT_TRUE(kv_set_string_set(store(), "set", {"b", "a", "é", "Z"}));
  EXPECT_EQ(kv_text(store(), "set"), "[\"Z\",\"a\",\"b\",\"é\"]");
  ASSERT_TRUE(
      kv_set_value(store(), "doc", boost::json::parse(R"({ "b" : [1, 2.5, 1e21], "a" : null })")));
  // Object members keep the order they were given in, b before a; only sets are sorted.
  EXPECT_EQ(kv_text(store(), "doc"), R"({"b":[1,2.5,1e+21],"a":null})");
  ASSERT_TRUE(kv_set_string(store(), "locale", "en \"x\""));
  EXPECT_EQ(kv_string(store(), "locale"), "en \"x\"");
  ASSERT_TRUE(kv_set_flag(store(), "remote_enabled", true));
  EXPECT_EQ(kv_flag(store(), "remote_enabled"), true);
  ASSERT_TRUE(kv_set_flag(store(), "remote_enabled", false));
  EXPECT_EQ(kv_text(store(), "remote_enabled"), "false");
  // Deleting a key that does not exist succeeds.
  EXPECT_TRUE(kv_delete(store(), "never-written"));
  ASSERT_TRUE(kv_delete(store(), "remote_enabled"));
  EXPECT_FALSE(kv_flag(store(), "remote_enabled"));
}

TEST_F(KvTyped, StoreFailuresAreNothingForReadsAndErrorsForWrites) {
  put("locale", "\"en\"");
  // Dropping the table makes the statements on it fail: the read then looks like a missing key,
  // while the write carries SQLite's text.
  ASSERT_TRUE(store().execute("DROP TABLE kv"));
  EXPECT_FALSE(kv_string(store(), "locale"));
  auto written = kv_set_flag(store(), "remote_enabled", true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "internal");
  EXPECT_EQ(written.error().message, "local store: no such table: kv");
}

TEST_F(KvTyped, ActiveWorkspaceRewriteTouchesOnlySelectionsOfPersonal) {
  put("active_ws", "\"personal\"");
  put("active_ws#screen:s1", "\"personal\"");
  put("active_ws#screen:s2", "\"team-1\"");
  put("active_wsx", "\"personal\"");
  put("other", "\"personal\"");
  // The temporary lock lives to the end of this statement, so the store mutex is free again for
  // the reads below.
  auto changed = active_ws_rewrite(*store().lock(), json_text("personal:u1"));
  ASSERT_TRUE(changed);
  // Counts active_ws and its s1 screen. The s2 screen holds another value, active_wsx only shares
  // the prefix without the #, and other is a different key.
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(kv_string(store(), "active_ws"), "personal:u1");
  EXPECT_EQ(kv_string(store(), "active_ws#screen:s1"), "personal:u1");
  EXPECT_EQ(kv_string(store(), "active_ws#screen:s2"), "team-1");
  EXPECT_EQ(kv_string(store(), "active_wsx"), "personal");
  EXPECT_EQ(kv_string(store(), "other"), "personal");
}

} // namespace
} // namespace lanternix::core
