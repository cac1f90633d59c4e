// Moving what one vault key sealed to another: secrets and data keys that open only with the old
// key are sealed again, everything else is left alone, and a second run moves nothing.
#include "core/store/secrets.hpp"
#include "seal/contexts.hpp"
#include "testing/harness/temp_dir.hpp"

#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

// All 32 bytes get the same value, so different fills give different keys that are easy to tell
// apart.
std::array<unsigned char, 32> key_of(unsigned char fill) {
  std::array<unsigned char, 32> key{};
  key.fill(fill);
  return key;
}

TEST(VaultKeyMigration, SealsAgainOnlyWhatTheOldKeyOpens) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  auto opened = Store::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  Store& store = *opened;
  const auto old_key = key_of(1);
  const auto new_key = key_of(2);
  const auto stranger = key_of(3);
  ASSERT_TRUE(secret_write(store, old_key, "account", "sealed with the file key"));
  // This one is already sealed with the new key, so the migration must neither change nor count
  // it.
  ASSERT_TRUE(secret_write(store, new_key, "claude", "sealed with the keychain key"));
  ASSERT_TRUE(secret_write(store, stranger, "lost", "opens with neither"));
  const std::string data_key(32, 'd');
  // The context is built from the same four values as the row's columns, because load_env_key
  // below gets just those values to open the key with.
  ASSERT_TRUE(store.execute(
      "INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES ('w1', 'e1', 'read', 3, ?)",
      seal_b64(old_key, data_key, seal::key_context("w1", "e1", "read", 3))));
  // Taken as stored, without opening it: neither key given to the migration opens this row, so
  // comparing the stored text is how the test sees that it was left alone.
  const std::string lost_before = secret_get(store, "lost").value().value();

  auto moved = migrate_vault_key(store, old_key, new_key);
  ASSERT_TRUE(moved) << moved.error().message;
  // Two moved: the "account" secret and the data key. "claude" already opens with the new key and
  // "lost" opens with neither.
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(secret_read(store, new_key, "account").value(), "sealed with the file key");
  EXPECT_EQ(secret_read(store, new_key, "claude").value(), "sealed with the keychain key");
  EXPECT_EQ(secret_get(store, "lost").value().value(), lost_before);
  auto key = load_env_key(store, new_key, "w1", "e1", "read", 3);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->data()), 32), data_key);

  // After the first run nothing is left that the old key opens, so the count drops from 2 to 0.
  auto again = migrate_vault_key(store, old_key, new_key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

} // namespace
} // namespace lanternix::core
