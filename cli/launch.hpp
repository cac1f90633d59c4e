// When nothing answers at the profile's address and no Lanternix runs on this user's data
// folder, lanx opens Lanternix and waits for its MCP server. The program is the `lanternix` beside this executable (lanx is installed in the
// program's folder, or in its resources folder below it); `LANTERNIX_PROGRAM` names another one
// only while `LANTERNIX_ALLOW_ENV` is set.
#pragma once

#include <optional>
#include <string>

namespace lanternix::cli {

// Whether a Lanternix runs on the data folder of this environment (it holds the folder's lock).
bool lanternix_running();

// The program to start, when there is one that can be run.
std::optional<std::string> lanternix_program();

// Starts it in a session of its own, its standard streams on /dev/null, and does not wait for it.
bool start_detached(const std::string& program);

} // namespace lanternix::cli
