/*
 * Checks how a custom endpoint's JSON record and key become the variables given to a Claude child.
 * Each case compares the whole list, so the order of the variables and the absence of extra ones
 * count too.
 */
#include "agent/endpoint_env.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::agent {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// A null authEnv with api.anthropic.com selects ANTHROPIC_API_KEY, while an unknown text such as
// "other" selects ANTHROPIC_AUTH_TOKEN even there. A blank model adds no model variables; a set
// one fills all four.
TEST(EndpointEnv, KeyVariableAndModels) {
  struct Case {
    std::string record;
    Env env;
  };
  const Case cases[] = {
      {R"({"baseUrl":" https://gw.example/anthropic/ ","model":""})",
       {{"ANTHROPIC_BASE_URL", "https://gw.example/anthropic"}, {"ANTHROPIC_AUTH_TOKEN", "k"}}},
      {R"({"baseUrl":"https://api.anthropic.com","authEnv":null})",
       {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_API_KEY", "k"}}},
      {R"({"baseUrl":"https://api.anthropic.com","authEnv":"other"})",
       {{"ANTHROPIC_BASE_URL", "https://api.anthropic.com"}, {"ANTHROPIC_AUTH_TOKEN", "k"}}},
      {R"({"baseUrl":"http://127.0.0.1:9","authEnv":"ANTHROPIC_API_KEY","model":" m1 "})",
       {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
        {"ANTHROPIC_API_KEY", "k"},
        {"ANTHROPIC_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "m1"}}},
      // Plain HTTP to another computer gets no key.
      {R"({"baseUrl":"http://gw.example/anthropic"})",
       {{"ANTHROPIC_BASE_URL", "http://gw.example/anthropic"}, {"ANTHROPIC_AUTH_TOKEN", ""}}},
  };
  for (const auto& c : cases) {
    // The key is passed with spaces around it and expected as "k", so it is trimmed like the base
    // URL and the model.
    EXPECT_EQ(claude_endpoint_env(boost::json::parse(c.record), " k "), c.env) << c.record;
  }
}

} // namespace
} // namespace lanternix::agent
