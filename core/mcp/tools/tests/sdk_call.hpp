// One tool call of the official MCP SDK client of testing/ (pinned in testing/npm) against an MCP
// address with a bearer token.
#pragma once

#include "testing/harness/build_locations.hpp"
#include "testing/harness/tools.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace lanternix::core::test {

inline const std::filesystem::path sdk_npm_root =
    lanternix::testing::source_root() / "testing" / "npm" / "node_modules";

// Everything the client saw, as its one JSON line; a client that did not finish is the test's
// failure.
inline boost::json::value sdk_tool_call(const std::string& url, const std::string& bearer,
                                        const std::string& tool, const std::string& arguments) {
  lanternix::testing::ToolRun run;
  run.program = "node";
  run.args = {
      (lanternix::testing::source_root() / "testing" / "mcp_client" / "sdk_client.mjs").string(),
      url, bearer, tool, arguments};
  run.timeout = std::chrono::seconds(90);
  auto ran = lanternix::testing::run_tool(run);
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return {};
  }
  auto seen = boost::json::parse(ran->out);
  EXPECT_EQ(seen.at("ok"), true) << ran->out << ran->err;
  return seen;
}

} // namespace lanternix::core::test
