// Statement results as JSON: the full object of one result that every run and explain answers
// with, and the smaller objects the database tools of the agent and MCP clients return, where
// every row costs context.
//
// The tool forms are pure and never fail on unexpected shapes: a missing or mistyped key counts
// as absent.
#pragma once

#include "engines/result.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace lanternix::core {

// {columns, rows, docs, text, affected, total, truncated, elapsedMs, statement, write, limited}.
boost::json::object result_json(const engines::StatementResult& result);
// The same, taking the result's cells over.
boost::json::object result_json(engines::StatementResult&& result);

// `fields` as JSON text, with `results` written straight from their packed rows as the value of
// its "results" member (whatever that member holds): a large answer is never held as JSON values.
std::string answer_text_with_results(const boost::json::object& fields,
                                     const std::vector<engines::StatementResult>& results);

// ---- for AI tools ----

// {statement, elapsedMs, then columns, rows, rowCount, truncated when there are columns; docs,
// docCount, truncated when there are documents; text cut to 8000 characters; affected; total}:
// rows and documents cut to `cap`.
boost::json::object tool_result_json(const boost::json::value& result, std::uint64_t cap);
boost::json::array tool_results_json(const boost::json::array& results, std::uint64_t cap);

// What a run wrote: each result's affected count when it is a whole number, else the longer of
// its rows and documents.
std::uint64_t total_affected(const boost::json::array& results);
// What a run read: each result's rows, else its documents.
std::uint64_t total_rows(const std::vector<engines::StatementResult>& results);

} // namespace lanternix::core
