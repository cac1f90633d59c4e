// The inline form of the exports ("export" and "team.audit.export" with `inline` true): the file
// is written to a private temporary folder and sent back in the answer as Base64, for callers
// such as tablets that cannot reach this computer's files.
#pragma once

#include "core/dispatch.hpp"
#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// Writes the export to the given path and answers its JSON object (with a "path" member).
using ExportToPath =
    std::function<boost::asio::awaitable<RpcResult>(const std::filesystem::path& path)>;

inline constexpr std::uintmax_t inline_export_limit = 50331648; // 48 MiB

// The file name of an inline export: "/", "\" and control characters become "_"; an empty name
// becomes "export.{format}".
std::string inline_export_name(std::string_view name, std::string_view format);

// Runs the export into "tmp/{uuid}/" of the data directory, then answers its object without
// "path" and with name, mime, size and data. The folder is removed whatever the outcome.
boost::asio::awaitable<RpcResult> inline_export(Core& core, std::optional<std::string> name,
                                                std::string format, ExportToPath export_to);

// The writing of a result set to a file, by the connections subsystem: takes the request and
// {connId, db, stmt, format, path}, answers {rows, path, truncated}.
using ExportResult =
    std::function<boost::asio::awaitable<RpcResult>(Call& call, boost::json::object params)>;

// "export": inline (the file comes back as data) or to the path the caller chose.
void add_export_method(MethodTable& table, ExportResult export_result);
// "team.audit.export": the audit log the gate reads back, as CSV, inline or to the chosen path.
void add_audit_export_method(MethodTable& table);

} // namespace lanternix::core
