// Reading the rows of catalog queries, shared by the PostgreSQL and MySQL listings and structure
// readers (internal to the SQL engines).
//
// Catalog rows arrive as JSON objects keyed by column alias. A cell that is missing and a cell
// that is null read the same way here, so a server that leaves a column out, or a driver that
// cannot read a value, never fails an operation. The one query that may read a whole table (an
// exact row count) runs under a short time limit; when the limit passes the query is dropped,
// which closes its connection and tells the server to stop it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lanternix::engines {

// Cells

// The row's cell under `key`, or null when the row has none.
const boost::json::value& catalog_cell(const boost::json::object& row, std::string_view key);

// The cell as text (`json_text`): none for null or missing.
std::optional<std::string> cell_text(const boost::json::object& row, std::string_view key);
// The cell as text, the empty text for null or missing.
std::string cell_text_or_empty(const boost::json::object& row, std::string_view key);
// The cell as a JSON string, or null for null or missing.
boost::json::value cell_text_or_null(const boost::json::object& row, std::string_view key);

// A count or size as the front end receives it (`u64_cell`), null when nothing is known.
boost::json::value u64_or_null(std::optional<std::uint64_t> n);

// The planner's estimate of a relation's rows from a PostgreSQL cell: -1 when the catalog holds
// none (the relation was never analysed) or the cell is no number.
double pg_estimate(const boost::json::value& cell);
// A non-negative estimate as a row count, the fraction dropped, saturating at 2^64 - 1.
std::uint64_t estimate_rows(double estimate);

// Limits

// Exact counts run only below this estimate, and for at most `exact_count_limit`.
inline constexpr double exact_count_below = 100000.0;
inline constexpr std::chrono::milliseconds exact_count_limit{3000};

// The value of `work`, or none once `limit` passed first; `work` is then abandoned.
template <typename T>
boost::asio::awaitable<std::optional<T>> within_time_limit(std::chrono::milliseconds limit,
                                                           boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (std::move(work) || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

} // namespace lanternix::engines
