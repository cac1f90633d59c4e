// The host's stored documents: written with every member, read back with the defaults of the
// missing optional ones, and refused when a required member is missing or one is given twice.
#include "base/json_text.hpp"
#include "core/remote/host_records.hpp"

#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

// Pins the stored text itself, member order included, since a changed name or order would
// otherwise pass a plain round trip.
TEST(HostRecords, StateWritesEveryMemberAndReadsBack) {
  HostState state;
  state.key = boost::json::object{{"pub", "k"}};
  // Filled by position: after the public key come signing key, pairing time, last seen and push.
  // The three that are unset must appear as null in the text, not be left out.
  state.screens.push_back(
      Screen{"s1", "iPad", "ios", "cHVi", std::nullopt, 5, std::nullopt, std::nullopt});
  const std::string text = base::to_json_text(host_state_json(state));
  EXPECT_EQ(text, R"({"version":1,"key":{"pub":"k"},"registration":null,"screens":[{"id":"s1",)"
                  R"("name":"iPad","platform":"ios","pub":"cHVi","signingKey":null,"pairedAt":5,)"
                  R"("lastSeen":null,"push":null}],"seen":[],"disabled":false})");
  auto read = read_host_state(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Compares by writing the read state again, so a member lost or altered in reading shows up as a
  // different text.
  EXPECT_EQ(base::to_json_text(host_state_json(*read)), text);
}

TEST(HostRecords, MissingAndRepeatedMembers) {
  // The exact failure text is part of the check. The first row shows that version and key are
  // enough; a registration or a screen may be absent, but once given it needs its own required
  // members. A repeated member is refused, not settled by taking the last value.
  const struct {
    const char* text;
    const char* failure; // empty: reads
  } table[] = {
      {R"({"version":1,"key":{}})", ""},
      {R"({"key":{}})", "missing field `version`"},
      {R"({"version":1})", "missing field `key`"},
      {R"({"version":1,"key":{},"disabled":true,"disabled":false})", "duplicate field `disabled`"},
      {R"({"version":1,"key":{},"screens":[{"id":"s","name":"n","platform":"p","pairedAt":1}]})",
       "missing field `pub`"},
      {R"({"version":1,"key":{},"registration":{"relay":"r","hostId":"h","secret":"s"}})",
       "missing field `owner`"},
      {R"({"version":-1,"key":{}})", "invalid type: integer `-1`, expected u32"},
  };
  for (const auto& row : table) {
    auto read = read_host_state(row.text);
    // A successful read becomes the empty string, so one comparison serves both kinds of row.
    EXPECT_EQ(read ? std::string() : read.error(), row.failure) << row.text;
  }
  // The push record gives just its platform, so the token falls back to "" and sandbox to false,
  // while the push itself still counts as present.
  auto defaults = read_host_state(
      R"({"version":1,"key":{},"screens":[{"id":"s","name":"n","platform":"p","pub":"k",)"
      R"("pairedAt":1,"push":{"platform":"fcm"}}]})");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->disabled);
  EXPECT_TRUE(defaults->seen.empty());
  EXPECT_FALSE(defaults->registration.has_value());
  ASSERT_TRUE(defaults->screens.at(0).push.has_value());
  EXPECT_EQ(defaults->screens[0].push->token, "");
  EXPECT_FALSE(defaults->screens[0].push->sandbox);
}

TEST(HostRecords, LogEntries) {
  // The unset members and the null info are all written as null; an entry that has nothing but its
  // id is refused when read.
  LogEntry entry{3, "pairing", "k1", "iPad", 10, std::nullopt, std::nullopt, nullptr};
  const std::string text = base::to_json_text(log_json({entry}));
  EXPECT_EQ(text, R"([{"id":3,"kind":"pairing","screen":"k1","screenName":"iPad","connectedAt":10,)"
                  R"("disconnectedAt":null,"outcome":null,"info":null}])");
  auto read = read_log(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at(0).id, 3u);
  EXPECT_FALSE(read_log(R"([{"id":1}])").has_value());
}

} // namespace
} // namespace lanternix::core
