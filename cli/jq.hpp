// `--jq FILTER`: the JSON form of a command's answer handed to the jq program, whose output is
// what lanx prints. jq is found the way the program's helper-tool status finds it: a jq on the
// program search path wins, else the one the helper-tool installer put into the program's data
// folder. It is started without a shell, the filter as one argument, through the shared process
// wrapper: with the environment every child of ours is given and none of lanx's open descriptors.
#pragma once

#include "cli/profile.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace lanternix::cli {

// {XDG_DATA_HOME}/{app}/tools/dl/jq, else {HOME}/.local/share/{app}/tools/dl/jq, {app} being the
// program's application identifier; none without either variable.
std::optional<std::filesystem::path> installed_jq_path(const Environment& environment);

// jq's standard output for `input` as its standard input; jq's own messages go to standard
// error as it writes them. The error says why nothing came: jq missing, or its exit code.
std::expected<std::string, std::string> run_jq(const std::string& filter, const std::string& input);

} // namespace lanternix::cli
