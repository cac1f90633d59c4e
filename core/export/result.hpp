// core/export/: exporting results to files: the file forms (CSV, JSON), the save-dialog choices an
// export may write to, and the inline form sent back in the answer. Statements run through
// core/gate.
//
// Exporting a query result to a file ("export"): a read statement runs on the connection's read
// account in read-only mode under the workspace's export cap and a ten-minute timeout, and the
// rows of its last result are written as CSV or JSON (file.hpp). Every outcome that got as
// far as a decision leaves a history row of kind "export": a refusal for lack of the Export data
// capability, a failed run, a written file.
//
// The path is the caller's business: the request layer hands in either the file the person chose
// in the save dialog or a file of its own for an inline export (choices.hpp).
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

inline constexpr std::uint64_t export_timeout_ms = 600000;

struct ExportRequest {
  std::string conn_id;
  std::optional<std::string> db; // an empty text counts as none
  std::string statement;
  std::string format; // "json" exactly, else CSV
  std::filesystem::path path;
};

// {rows, path, truncated}: truncated when the result had more rows than the export cap.
boost::asio::awaitable<RpcResult> export_result(std::shared_ptr<Core> core, RequestScope scope,
                                                ExportRequest request);

} // namespace lanternix::core
