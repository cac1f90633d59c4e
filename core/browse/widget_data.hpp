// The data behind a chart widget ("widget.data"): the widget's saved read statement is run again
// through the write gate as a run of the user interface, and the columns and rows of its last
// tabular result come back, at most 2000 rows of them.
//
// A statement that writes is refused before anything runs, whatever the member's access: a
// chart refresh must never change data.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>

namespace lanternix::core {

struct Core;

inline constexpr std::uint64_t widget_run_rows = 5000;
inline constexpr std::uint64_t widget_chart_rows = 2000;

// {columns: [name, ...], rows: [[cell, ...], ...], truncated} of the gate's answer: its last
// result with columns, none of them giving empty lists.
boost::json::object widget_chart(const boost::json::value& gated);

// params {connId, db?, statement}.
boost::asio::awaitable<RpcResult> widget_data(std::shared_ptr<Core> core, RequestScope scope,
                                              boost::json::value params);

} // namespace lanternix::core
