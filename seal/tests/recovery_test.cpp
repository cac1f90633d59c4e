/*
 * Checks recovery from a typed code, and the reading of the JSON found along the way. The code and
 * the workspace id give a recovery key, which opens the wrapped master key, which in turn opens
 * the keyring text. The stage that fails decides the error: a malformed code, a wrong code, or
 * damaged data once the master key's envelope has opened. The keyring parser replaces unusable
 * epochs with 1, while the object entry reader refuses them.
 */
#include "base/base64.hpp"
#include "seal/codes.hpp"
#include "seal/contexts.hpp"
#include "seal/recovery.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

namespace json = boost::json;

// Unpadded standard Base64, one of the forms the keyring parser takes for a key.
std::string b64(const SecretKey& key) {
  return base::base64_encode(key.data(), key_size, base::Padding::without);
}

// A recovery blob's two fields as the sealing side makes them.
struct Blob {
  // Default member initializers run before the constructor body, so code and master are set when
  // the body seals with them.
  RecoveryCode code = new_recovery_code();
  SecretKey master = SecretKey::random();
  OptionalBytes wrapped;
  OptionalBytes keys;

  Blob(std::string_view workspace_id, std::string_view keyring_text) {
    // Two layers under different contexts: the recovery key seals the master key, and the master
    // key seals the keyring. Dereferencing is fine here because the code was just generated.
    wrapped = seal_sym(*recovery_key(code, workspace_id), master, recovery_context);
    keys = seal_sym(master, text_bytes(keyring_text), keyring_context);
  }
};

TEST(RecoveryBlob, OpensWithTheCodeOfItsWorkspace) {
  SecretKey read = SecretKey::random();
  SecretKey team = SecretKey::random();
  // An environment's epoch is a number inside its entry, but a team key's epoch is the member
  // name, "2" here.
  std::string keyring = json::serialize(json::object{
      {"envs", {{"conn-1", {{"read", b64(read)}, {"epoch", 3}}}}},
      {"team", {{"2", b64(team)}}},
  });
  Blob blob("ws-1", keyring);

  std::string typed = blob.code;
  // The code has to be accepted in lower case as well.
  std::transform(typed.begin(), typed.end(), typed.begin(), ::tolower);
  auto opened = open_recovery_blob(typed, "ws-1", blob.wrapped, blob.keys);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->master_key, blob.master);
  ASSERT_EQ(opened->keyring.envs.size(), 1u);
  EXPECT_EQ(opened->keyring.envs[0].scope, "conn-1");
  EXPECT_EQ(opened->keyring.envs[0].epoch, 3);
  EXPECT_EQ(opened->keyring.envs[0].read, read);
  // A missing write key leaves the field empty and does not fail the entry.
  EXPECT_FALSE(opened->keyring.envs[0].write);
  ASSERT_EQ(opened->keyring.team.size(), 1u);
  EXPECT_EQ(opened->keyring.team[0].epoch, 2);
  EXPECT_EQ(opened->keyring.team[0].key, team);
}

TEST(RecoveryBlob, FailuresAndTheirTexts) {
  Blob blob("ws-1", R"({"envs":{},"team":{}})");
  auto failure = [&](std::string_view code, std::string_view ws, const OptionalBytes& wrapped,
                     const OptionalBytes& keys) {
    auto opened = open_recovery_blob(code, ws, wrapped, keys);
    EXPECT_FALSE(opened);
    // Returns "opened" on an unexpected success, so the error is not read from a result that has
    // none.
    return opened ? std::string("opened") : std::string(recovery_failure_text(opened.error()).en);
  };
  const std::string wrong = "Wrong recovery code";
  const std::string damaged = "The recovery data is damaged";

  EXPECT_EQ(failure("not a code", "ws-1", blob.wrapped, blob.keys),
            "That doesn't look like a recovery code");
  EXPECT_EQ(failure(new_recovery_code(), "ws-1", blob.wrapped, blob.keys), wrong);
  // The recovery key depends on the workspace id.
  EXPECT_EQ(failure(blob.code, "ws-2", blob.wrapped, blob.keys), wrong);
  // A missing or empty wrapped key is reported as a wrong code, just like one that does not open.
  EXPECT_EQ(failure(blob.code, "ws-1", std::nullopt, blob.keys), wrong);
  EXPECT_EQ(failure(blob.code, "ws-1", std::vector<unsigned char>{}, blob.keys), wrong);

  Blob short_key("ws-1", "{}");
  // The envelope opens, which proves the code right, but it holds 31 bytes instead of a 32-byte
  // key. That makes it damaged data and not a wrong code.
  short_key.wrapped = seal_sym(*recovery_key(short_key.code, "ws-1"),
                               std::vector<unsigned char>(31, 1), recovery_context);
  EXPECT_EQ(failure(short_key.code, "ws-1", short_key.wrapped, short_key.keys), damaged);
  EXPECT_EQ(failure(blob.code, "ws-1", blob.wrapped, std::nullopt), damaged);
  // The master key opens in this case and the next, so a keyring under another context or with
  // text that is not JSON counts as damage.
  EXPECT_EQ(failure(blob.code, "ws-1", blob.wrapped,
                    seal_sym(blob.master, text_bytes("{}"), "another context")),
            damaged);
  EXPECT_EQ(failure(blob.code, "ws-1", blob.wrapped,
                    seal_sym(blob.master, text_bytes("not json"), keyring_context)),
            damaged);

  EXPECT_EQ(recovery_failure_text(RecoveryFailure::wrong_code).zh, "恢复码不对");
  EXPECT_EQ(recovery_failure_text(RecoveryFailure::damaged_data).zh, "恢复数据损坏");
  EXPECT_EQ(recovery_failure_text(RecoveryFailure::not_a_code).zh, "恢复码格式不对");
}

std::optional<Keyring> keyring_of(std::string_view text) {
  return parse_keyring(std::vector<unsigned char>(text.begin(), text.end()));
}

TEST(Keyring, ReadsEntriesInDocumentOrderAndToleratesOddEpochs) {
  // Keys are 42 'A' and an 'E': 32 bytes, the last one 4.
  std::string_view text =
      R"({"team":{"7":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE","9":"short"},)"
      R"("envs":{"b":{"read":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE","write":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="},)"
      R"("a":{"epoch":2.5,"write":7},)"
      R"("c":{"epoch":18446744073709551615},"d":{"epoch":-4}}})";
  auto keyring = keyring_of(text);
  ASSERT_TRUE(keyring);
  // "9" is dropped because its value is not a key, while "x" stays with epoch 1 because its name
  // is not a number.
  ASSERT_EQ(keyring->team.size(), 2u);
  EXPECT_EQ(keyring->team[0].epoch, 7);
  EXPECT_EQ(keyring->team[1].epoch, 1);

  ASSERT_EQ(keyring->envs.size(), 4u);
  // "b" comes before "a": entries keep document order and are not sorted.
  EXPECT_EQ(keyring->envs[0].scope, "b");
  EXPECT_EQ(keyring->envs[0].epoch, 1);
  EXPECT_TRUE(keyring->envs[0].read && keyring->envs[0].write);
  EXPECT_EQ(keyring->envs[1].scope, "a");
  // 2.5 is not an integer, so the epoch becomes 1; the numeric write value is ignored, and the
  // entry stays without keys.
  EXPECT_EQ(keyring->envs[1].epoch, 1);
  EXPECT_FALSE(keyring->envs[1].read || keyring->envs[1].write);
  // 18446744073709551615 does not fit a signed 64-bit epoch and becomes 1, while -4 fits and is
  // kept.
  EXPECT_EQ(keyring->envs[2].epoch, 1);
  EXPECT_EQ(keyring->envs[3].epoch, -4);

  EXPECT_TRUE(keyring_of("{}"));
  // A wrong shape fails the whole keyring: a root, section or environment that is not an object,
  // or text after the end. An absent section is fine.
  for (std::string_view bad : {"", "[]", "not json", R"({"envs":[]})", R"({"team":1})",
                               R"({"envs":{"a":1}})", R"({"envs":{}} trailing)"}) {
    EXPECT_FALSE(keyring_of(bad)) << bad;
  }
  EXPECT_FALSE(parse_keyring(std::nullopt));
}

TEST(ObjectEntry, ReadsIdTypeEpochAndShare) {
  // json::parse throws on malformed text, so each case is valid JSON and only its shape is under
  // test.
  auto entry = [](std::string_view text) { return read_object_entry(json::parse(text)); };
  auto full = entry(R"({"id":"c1","type":"connection","epoch":4,"share":"write"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "c1");
  EXPECT_EQ(full->type, "connection");
  EXPECT_EQ(full->epoch, 4);
  EXPECT_EQ(full->share, "write");

  auto plain = entry(R"({"id":"t1","type":"tunnel","epoch":-1,"share":3})");
  ASSERT_TRUE(plain);
  // A share that is not a string reads as "none" and does not refuse the entry.
  EXPECT_EQ(plain->share, "none");
  EXPECT_EQ(plain->epoch, -1);
  EXPECT_EQ(entry(R"({"id":"t1","type":"tunnel","epoch":9223372036854775807})")->epoch, INT64_MAX);

  // id, type and epoch are required with the right type. 9223372036854775808 is one above
  // INT64_MAX and is refused, not replaced by 1 as in a keyring.
  for (std::string_view bad : {
           R"({"type":"connection","epoch":1})",
           R"({"id":1,"type":"connection","epoch":1})",
           R"({"id":"c","epoch":1})",
           R"({"id":"c","type":"connection"})",
           R"({"id":"c","type":"connection","epoch":1.5})",
           R"({"id":"c","type":"connection","epoch":9223372036854775808})",
           R"({"id":"c","type":"connection","epoch":"1"})",
           R"([1])",
       }) {
    EXPECT_FALSE(entry(bad)) << bad;
  }
}

} // namespace
} // namespace lanternix::seal
