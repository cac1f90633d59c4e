// Reading the team's audit log back from the cloud: one page for the current team workspace with
// each record's sealed details opened by the team key this computer holds ("team.audit", and the
// audit_query tool of AI callers), and the whole log written as CSV for Admins
// ("team.audit.export").
//
// The filter is the caller's JSON object: member, envId, source, result, kind, from, to, before
// and beforeId are passed to the cloud when they are non-empty texts; "limit" is capped at 500
// (100 unless a non-negative whole number); "text" filters the decoded records here.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;
class MethodTable;

// {"records": [record, ...], "more": bool}; a Personal workspace answers no records.
boost::asio::awaitable<RpcResult> query_audit(std::shared_ptr<Core> core, RequestScope scope,
                                              boost::json::value filter);

// Pages through the log (500 per page, stopping once 200,000 records are collected) and writes
// the CSV file; answers {"rows", "path"}. Admins of a team workspace only. A member's text that
// a spreadsheet would read as a formula is written as result exports write it, behind a "'".
boost::asio::awaitable<RpcResult> export_audit_csv(std::shared_ptr<Core> core, RequestScope scope,
                                                   boost::json::value filter,
                                                   std::filesystem::path path);

// The name of an inline export: the given one, else "lanternix-audit.csv".
std::string audit_export_name(const std::optional<std::string>& name);

// "team.audit"; the export adds "team.audit.export" on `export_audit_csv`.
void add_audit_methods(MethodTable& table);

} // namespace lanternix::core
