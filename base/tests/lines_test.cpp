#include "base/async/lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lanternix::base {
namespace {

namespace asio = boost::asio;

// What successive reads give: each line, "<end>" for the end, "<too long: N>" for the cap.
std::vector<std::string> lines_of(const std::string& written, std::size_t max_line) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ::close(ends[1]);
  asio::io_context io;
  asio::posix::stream_descriptor pipe(io, ends[0]);
  auto reads = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::string buffer;
    std::vector<std::string> seen;
    while (true) {
      auto line = co_await read_pipe_line(pipe, buffer, max_line);
      if (!line) {
        seen.push_back("<too long: " + std::to_string(line.error().limit) + ">");
        co_return seen;
      }
      if (!*line) {
        seen.push_back("<end>");
        co_return seen;
      }
      seen.push_back(**line);
    }
  };
  auto done = asio::co_spawn(io, reads(), asio::use_future);
  io.run();
  return done.get();
}

TEST(PipeLines, LinesUpToTheCapThenTheCap) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string written;
    Lines seen;
  } cases[] = {
      {"one\ntwo\n", {"one", "two", "<end>"}},
      {"one\nunfinished", {"one", "<end>"}},
      {"ten bytes!\n", {"ten bytes!", "<end>"}},
      {"eleven byte\n", {"<too long: 10>"}},
      {"ok\n" + std::string(1000, 'x'), {"ok", "<too long: 10>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.written, 10), c.seen) << c.written.substr(0, 20);
  }
}

} // namespace
} // namespace lanternix::base
