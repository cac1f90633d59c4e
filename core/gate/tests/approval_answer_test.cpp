// The answer that "approval.answer" reads, in both its forms: an object with named members and
// an array in the order decision, typedEnvName, signature.
#include "core/gate/approvals.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace lanternix::core;
namespace json = boost::json;

namespace {

// "allow|typed name or -|signature or -", or the failure text.
std::string read(std::string_view params) {
  // `json::parse` throws on malformed text, so the parameters in the table must be valid JSON;
  // what is tested is their shape.
  auto answer = answer_approval(json::parse(params));
  if (!answer) {
    return answer.error();
  }
  // A hyphen stands for an empty optional, so a null member and a missing one read the same.
  return std::string(answer->allow ? "allow" : "deny") + "|" +
         answer->typed_env_name.value_or("-") + "|" + answer->signature.value_or("-");
}

// Compares the outcome of each row as exact text. The accepted rows show that unknown members such
// as `later` are ignored, that null counts as absent, and that an array may end after its
// decision. The refused rows pin the wording for a missing or unknown decision, a wrong type and
// an array of 0 or 4 elements.
TEST(ApprovalAnswer, ReadsBothFormsAndNamesWhatIsWrong) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {R"({"decision":"allow","signature":"lxd1.a.b","later":1})", "allow|-|lxd1.a.b"},
      {R"({"id":"a1","decision":"deny","typedEnvName":"prod"})", "deny|prod|-"},
      {R"({"decision":"allow","typedEnvName":null,"signature":null})", "allow|-|-"},
      {R"(["deny"])", "deny|-|-"},
      {R"(["allow","prod"])", "allow|prod|-"},
      {R"(["allow",null,"lxd1.a.b"])", "allow|-|lxd1.a.b"},
      {R"({"signature":"x"})", "missing field `decision`"},
      {R"({"decision":"maybe"})", "unknown variant `maybe`, expected `allow` or `deny`"},
      {R"({"decision":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"decision":"allow","signature":5})", "invalid type: integer `5`, expected a string"},
      {R"(["allow","prod",7])", "invalid type: integer `7`, expected a string"},
      {R"([])", "invalid length 0, expected an answer of 1 to 3 elements"},
      {R"(["allow",null,null,null])", "invalid length 4, expected an answer of 1 to 3 elements"},
      {R"("allow")", "invalid type: string \"allow\", expected struct Answer"},
  };
  for (const auto& [params, expected] : table) {
    // The parameters are printed on a mismatch to tell which row failed, and the loop goes on to
    // the next.
    EXPECT_EQ(read(params), expected) << params;
  }
}

} // namespace
