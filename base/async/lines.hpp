// Reading a child's output line by line from its pipe, with a cap on one line: a child that
// writes without ever ending its line would otherwise grow the reader's buffer until memory
// runs out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace lanternix::base {

// A line passed the cap before its end arrived; the stream is out of step from here.
struct LineTooLong {
  std::size_t limit; // bytes
};

// The next line of `pipe` without its "\n"; none at the end of the stream (a last line without
// its "\n" is dropped) or on a read error. Bytes read past the line stay in `buffer` for the next
// call.
boost::asio::awaitable<std::expected<std::optional<std::string>, LineTooLong>>
read_pipe_line(boost::asio::posix::stream_descriptor& pipe, std::string& buffer,
               std::size_t max_line);

} // namespace lanternix::base
