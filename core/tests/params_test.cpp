#include "base/json_text.hpp"
#include "core/language.hpp"
#include "core/params.hpp"
#include "core/store/pipeline.hpp"

#include <boost/json/parse.hpp>
#include <functional>
#include <gtest/gtest.h>

using namespace lanternix::core;
namespace json = boost::json;

namespace {

// A success as its JSON value, a failure as {"error": {code, message[, data]}}.
template <typename T> json::value outcome(const Rpc<T>& result) {
  if (!result) {
    return json::object{{"error", rpc_error_json(result.error())}};
  }
  if constexpr (std::is_same_v<T, void>) {
    return json::object{};
  } else {
    return json::value_from(*result);
  }
}

template <typename T> json::value outcome(const T& plain) {
  return json::value_from(plain);
}

json::value outcome(const RpcError& error) {
  return outcome(Rpc<void>(std::unexpected(error)));
}

json::value outcome(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

struct Case {
  const char* what;
  std::function<json::value()> run;
  const char* expected; // JSON text
};

const json::value object = json::parse(R"({"id":"a1","empty":"","n":20,"zero":0,"neg":-5,
  "frac":20.0,"big":18446744073709551615,"text20":"20","yes":true,"one":1,"truth":"true",
  "doc":{"x":[1,2]},"nul":null,
  "body":{"connId":"c","db":"d","coll":"k","name":"n","stages":"[]"},"bad":{"db":"d"}})");
const json::value null_params;
const json::value list_params = json::parse(R"(["id"])");
const json::value text_params = json::value("id");

auto pipeline_decoder = [](const json::value& v) { return pipeline_body_from_json(v); };

json::value decoded_body(const json::value& params, std::string_view name) {
  auto body = param_record(params, name, pipeline_decoder);
  if (!body) {
    return outcome(body.error());
  }
  return pipeline_body_json(*body);
}

} // namespace

TEST(RpcParams, EveryKindAndEveryErrorConstructor) {
  const std::vector<Case> cases = {
      // constructors
      {"rpc_error", [] { return outcome(rpc_error("not_found", "unknown method x.y")); },
       R"({"error":{"code":"not_found","message":"unknown method x.y"}})"},
      {"store_error", [] { return outcome(store_error("database is locked")); },
       R"({"error":{"code":"internal","message":"local store: database is locked"}})"},
      {"invalid_data", [] { return outcome(invalid_data("missing field `kind`")); },
       R"({"error":{"code":"bad_request","message":"invalid data: missing field `kind`"}})"},
      {"error_with_data replaces data",
       [] { return outcome(error_with_data(error_with_data(rpc_error("update", "x"), 1), "two")); },
       R"({"error":{"code":"update","message":"x","data":"two"}})"},
      {"bilingual in Chinese",
       [] {
         set_language_english(false);
         return outcome(
             bilingual_error("port_in_use", "端口 {} 已被占用", "Port {} is in use", {"7466"}));
       },
       R"({"error":{"code":"port_in_use","message":"端口 7466 已被占用"}})"},
      {"bilingual right after the switch",
       [] {
         set_language_english(true);
         auto error =
             bilingual_error("port_in_use", "端口 {} 已被占用", "Port {} is in use", {"7466"});
         set_language_english(false);
         return outcome(error);
       },
       R"({"error":{"code":"port_in_use","message":"Port 7466 is in use"}})"},
      // required text
      {"text", [] { return outcome(param_text(object, "id")); }, R"("a1")"},
      {"text empty", [] { return outcome(param_text(object, "empty")); }, R"("")"},
      {"text missing", [] { return outcome(param_text(object, "tabId")); },
       R"({"error":{"code":"bad_request","message":"missing tabId"}})"},
      {"text number", [] { return outcome(param_text(object, "n")); },
       R"({"error":{"code":"bad_request","message":"missing n"}})"},
      {"text null params", [] { return outcome(param_text(null_params, "id")); },
       R"({"error":{"code":"bad_request","message":"missing id"}})"},
      {"text list params", [] { return outcome(param_text(list_params, "id")); },
       R"({"error":{"code":"bad_request","message":"missing id"}})"},
      {"text text params", [] { return outcome(param_text(text_params, "id")); },
       R"({"error":{"code":"bad_request","message":"missing id"}})"},
      // optional text
      {"text? present", [] { return outcome(param_text_opt(object, "empty")); }, R"("")"},
      {"text? number", [] { return outcome(param_text_opt(object, "n")); }, "null"},
      {"text? null params", [] { return outcome(param_text_opt(null_params, "id")); }, "null"},
      // bool
      {"bool", [] { return outcome(param_bool(object, "yes", false)); }, "true"},
      {"bool from 1", [] { return outcome(param_bool(object, "one", false)); }, "false"},
      {"bool from \"true\"", [] { return outcome(param_bool(object, "truth", false)); }, "false"},
      {"bool missing", [] { return outcome(param_bool(object, "none", true)); }, "true"},
      // count
      {"count", [] { return outcome(param_count(object, "n", 7)); }, "20"},
      {"count zero", [] { return outcome(param_count(object, "zero", 7)); }, "0"},
      {"count largest", [] { return outcome(param_count(object, "big", 7)); },
       "18446744073709551615"},
      {"count negative", [] { return outcome(param_count(object, "neg", 7)); }, "7"},
      {"count 20.0", [] { return outcome(param_count(object, "frac", 7)); }, "7"},
      {"count \"20\"", [] { return outcome(param_count(object, "text20", 7)); }, "7"},
      {"count list params", [] { return outcome(param_count(list_params, "n", 7)); }, "7"},
      // raw JSON
      {"json", [] { return param_json(object, "doc"); }, R"({"x":[1,2]})"},
      {"json null", [] { return param_json(object, "nul"); }, "null"},
      {"json missing", [] { return param_json(object, "none"); }, "null"},
      // record
      {"record", [] { return decoded_body(object, "body"); },
       R"({"connId":"c","db":"d","coll":"k","name":"n","stages":"[]"})"},
      {"record missing member", [] { return decoded_body(object, "bad"); },
       R"({"error":{"code":"bad_request","message":"invalid data: missing field `connId`"}})"},
      {"record missing", [] { return decoded_body(object, "none"); },
       R"({"error":{"code":"bad_request",)"
       R"("message":"invalid data: invalid type: null, expected struct PipelineBody"}})"},
      {"record of the whole params",
       [] {
         auto body = decoded_record(object, pipeline_decoder);
         return body ? json::value(pipeline_body_json(*body)) : outcome(body.error());
       },
       R"({"error":{"code":"bad_request","message":"invalid data: missing field `connId`"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanternix::base::to_json_text(c.run()), c.expected) << c.what;
  }
  EXPECT_FALSE(language_is_english());
}
