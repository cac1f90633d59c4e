#include "base/async/lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::base {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::optional<std::string>, LineTooLong>>
read_pipe_line(asio::posix::stream_descriptor& pipe, std::string& buffer, std::size_t max_line) {
  // The dynamic buffer stops growing at the line and its "\n"; a full buffer without the "\n"
  // answers not_found.
  auto bounded = asio::dynamic_buffer(buffer, max_line + 1);
  auto [ec, n] =
      co_await asio::async_read_until(pipe, bounded, '\n', asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::not_found) {
    co_return std::unexpected(LineTooLong{max_line});
  }
  if (ec) {
    co_return std::nullopt;
  }
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  co_return line;
}

} // namespace lanternix::base
