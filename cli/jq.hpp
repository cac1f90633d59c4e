// `--jq FILTER`: the JSON form of a command's answer handed to the jq program, whose output is
// what lanx prints. jq is found on the program search path and started without a shell, the
// filter as one argument.
#pragma once

#include <expected>
#include <string>

namespace lanternix::cli {

// jq's standard output for `input` as its standard input; jq's own messages go to standard
// error as it writes them. The error says why nothing came: jq missing, or its exit code.
std::expected<std::string, std::string> run_jq(const std::string& filter, const std::string& input);

} // namespace lanternix::cli
