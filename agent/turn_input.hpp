// What one turn of the Claude Code runner hands the agent library: the launch fields that start
// a child (covered by the session's fingerprint) and the turn's own prompt and attachments.
#pragma once

#include <boost/json/array.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanternix::agent {

struct CliTurnInput {
  std::filesystem::path program;                   // the claude executable; empty when none found
  std::optional<std::filesystem::path> config_dir; // CLAUDE_CONFIG_DIR; none for the usual login
  std::string model;                               // passed with --model
  std::string system_prompt;
  std::string prompt; // the user's text of this turn, with its context block
  std::string mcp_url;
  std::string mcp_token; // the bearer token the child presents to the MCP server
  std::filesystem::path work_dir;
  std::vector<std::string> extra_args;
  boost::json::array attachments; // content blocks sent after the text block of the user line
  std::vector<std::pair<std::string, std::string>> env; // set after the scrub; a later one wins
  std::optional<std::string> resume_id;
  std::optional<std::string> settings; // the text of settings.json; none means no file
};

} // namespace lanternix::agent
