/*
 * Pins the exact context texts: fields are joined by '|' with an empty id keeping its place, and
 * secret_context drops the ':user-7' after device_key but leaves device_keys whole.
 */
#include "seal/contexts.hpp"

#include <gtest/gtest.h>

namespace lanternix::seal {
namespace {

TEST(Contexts, Texts) {
  EXPECT_EQ(grant_context("ws-1", "obj-9", "read", 3), "lanternix-grant|ws-1|obj-9|read|3");
  EXPECT_EQ(key_context("ws-1", "", "team", 12), "key|ws-1||team|12");
  EXPECT_EQ(key_context("ws-1", "env-1", "write", 0), "key|ws-1|env-1|write|0");

  EXPECT_EQ(secret_context("account"), "account");
  EXPECT_EQ(secret_context("device_key"), "device_key");
  EXPECT_EQ(secret_context("device_key:user-7"), "device_key");
  EXPECT_EQ(secret_context("device_keys"), "device_keys");
}

} // namespace
} // namespace lanternix::seal
