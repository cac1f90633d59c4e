// Where each helper tool of the agent and the terminal stands ("tools.status"): the companion
// client `lanx` and its profiles, jq, a Python with the data packages, the agent shell switch,
// the installer's state and log; and the wrapper folder {data}/tools/bin that reaches each helper
// under its usual name.
//
// Nothing is cached: every status searches the path, reads lanx.json and probes Python again.
// Blocking (it starts Python children): run it on the blocking pool.
#pragma once

#include "core/scope.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

namespace lanternix::core {

struct Core;

// In this order.
inline constexpr std::array<std::string_view, 6> python_packages = {
    "pandas", "openpyxl", "xlsxwriter", "matplotlib", "reportlab", "duckdb"};

// {"ok", "path", "source"}: the search path's jq ("system"), else the downloaded one
// ("lanternix"), else false, null, null.
boost::json::object jq_status(Core& core);
// {"ok", "path", "source", "version", "missing", "prefix", "base"} of the first probed Python
// with every package (the private one first), else of the first that answered; else
// {"ok": false, "path": null, "source": null, "missing": all six}.
boost::json::object python_status(Core& core);
// {"space", "name", "workspaceId", "url"} per profile, in file order; never a token.
boost::json::array profile_summaries(const boost::json::object& profiles);
// The whole status: lanx, jq, python, packages, shell, bin, installing, log.
boost::json::object tools_status(Core& core, const RequestScope& scope);
// Rewrites {data}/tools/bin: links "lanx" and "jq", scripts "python3" and "python". Every failing
// step is skipped.
void write_tool_wrappers(Core& core);

struct BootTask;
// The boot's wrapper writer: one `write_tool_wrappers` on the blocking pool.
BootTask tool_wrappers_boot_task();

} // namespace lanternix::core
