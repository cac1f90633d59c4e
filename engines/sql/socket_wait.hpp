// Waiting on a driver's socket from a coroutine, bounded by a deadline.
//
// libpq and MariaDB Connector/C run non-blocking and say which readiness they need; the
// connections wait for it here. Waiting never blocks a worker; an aborted task stops at the wait
// with `operation_aborted`, as every other suspension point does. The caller runs on a strand (or
// one thread): a wait with a deadline races the socket against a timer, and the race's
// cancellation of its loser is only safe while its branches complete one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>

namespace lanternix::engines {

using SqlClock = std::chrono::steady_clock;
using SqlTime = SqlClock::time_point;

// No deadline.
inline constexpr SqlTime no_deadline = SqlTime::max();

enum class SocketReady : std::uint8_t { Readable, Writable, TimedOut };

// Waits until the socket is readable (when `read`), writable (when `write`) or `until` passes.
boost::asio::awaitable<SocketReady> wait_socket(boost::asio::posix::stream_descriptor& socket,
                                                bool read, bool write, SqlTime until);

// Races of a wait against a timer take their waits' endings as values, so that the loser's
// cancellation throws nothing; this then throws `operation_aborted` when the calling task itself
// was aborted, as a wait awaited plainly would have.
boost::asio::awaitable<void> throw_if_aborted();

} // namespace lanternix::engines
