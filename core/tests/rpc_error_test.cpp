/*
 * Pins the exact JSON text of an RPC error with and without data, and shows that bilingual texts
 * follow a switchable language flag.
 */
#include "base/json_text.hpp"
#include "core/language.hpp"
#include "core/rpc_error.hpp"

#include <gtest/gtest.h>

using namespace lanternix::core;
namespace json = boost::json;

TEST(RpcErrorJson, DataOnlyWhenPresentAndANullDataKept) {
  RpcError plain = rpc_error("bad_request", "missing id");
  // Comparing text rather than parsed values also fixes the member order.
  EXPECT_EQ(lanternix::base::to_json_text(rpc_error_json(plain)),
            R"({"code":"bad_request","message":"missing id"})");
  EXPECT_EQ(rpc_error_json(plain).size(), 2u);

  // nullptr becomes a JSON null, which counts as data present, unlike `plain`, which has none.
  RpcError with_null = error_with_data(plain, nullptr);
  EXPECT_EQ(lanternix::base::to_json_text(rpc_error_json(with_null)),
            R"({"code":"bad_request","message":"missing id","data":null})");

  // {1, 2} holds no key-value pairs, so Boost.JSON builds an array from it.
  RpcError with_detail = error_with_data(plain, json::object{{"port", 7466}, {"n", {1, 2}}});
  EXPECT_EQ(lanternix::base::to_json_text(rpc_error_json(with_detail)),
            R"({"code":"bad_request","message":"missing id","data":{"port":7466,"n":[1,2]}})");
}

TEST(RpcLanguage, PickTextFollowsTheFlagAtTheMomentOfTheCall) {
  set_language_english(false);
  EXPECT_EQ(pick_text("已取消", "Cancelled"), "已取消");
  set_language_english(true);
  EXPECT_TRUE(language_is_english());
  EXPECT_EQ(pick_text("已取消", "Cancelled"), "Cancelled");
  // Switching back shows neither choice sticks, and leaves the flag false afterwards.
  set_language_english(false);
  EXPECT_EQ(pick_text("已取消", "Cancelled"), "已取消");
}
