// The settings every test core starts from: its MCP port is a port of the suite's own range,
// leased for as long as the core may listen. A core left on the stored default would take the
// port of the person's own Lanternix (and of every other test core doing the same), and a failed
// "mcp.configure" goes back to the stored port, so the default must never be the stored one.
#pragma once

#include "testing/harness/port_lease.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace lanternix::testing {

// Stores a leased MCP port in the settings of the data folder (made when missing) before a core
// opens it; the caller holds the lease while the core runs.
std::expected<PortLease, std::string> store_own_mcp_port(const std::filesystem::path& data_dir);

} // namespace lanternix::testing
