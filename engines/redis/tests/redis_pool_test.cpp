// The wait for one of the pool's permits while all are taken: it ends without one when its
// deadline passes, with one when a permit comes back, and at once when its task is aborted. The
// two waits that end with a value raise no exception on the way, although one of the two things
// each races (the permit, the deadline) always loses and is cancelled.
#include "engines/redis/client.hpp"
#include "engines/tests/raised_count.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Then { Nothing, PermitBack, Abort };

struct Ending {
  bool ended = false;
  bool permit = false;
  bool aborted = false;     // by `operation_aborted`
  std::string failure;      // what else it ended by
  std::uint64_t raised = 0; // exceptions raised from the start of the wait to its end
};

// Takes the pool's one permit, then waits for another until `within` has passed, on an
// io_context of this thread; `then` happens once the wait is parked. Should the wait not end
// when it ought to, the io_context gives up after a bound far beyond it, and `ended` says so.
Ending wait_for_permit(std::chrono::milliseconds within, Then then) {
  asio::io_context io;
  const auto pool = RedisPool::create(1);
  asio::co_spawn(io, pool->acquire(SteadyTime::max()), asio::detached);
  io.poll();

  Ending ending;
  asio::cancellation_signal abort;
  const std::uint64_t raised_before = test::raised_count();
  asio::co_spawn(
      io, pool->acquire(std::chrono::steady_clock::now() + within),
      asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr error, bool permit) {
        ending.raised = test::raised_count() - raised_before;
        ending.ended = true;
        ending.permit = permit;
        try {
          if (error) {
            std::rethrow_exception(error);
          }
        } catch (const boost::system::system_error& failure) {
          ending.aborted = failure.code() == asio::error::operation_aborted;
        } catch (const std::exception& failure) {
          ending.failure = failure.what();
        }
      }));
  // The first poll ran out of work, which stops an io_context until it is restarted.
  io.restart();
  io.poll();
  EXPECT_FALSE(ending.ended) << "the wait did not park";
  if (then == Then::PermitBack) {
    pool->release();
  } else if (then == Then::Abort) {
    abort.emit(asio::cancellation_type::terminal);
  }
  io.restart();
  io.run_for(30s);
  return ending;
}

TEST(RedisPoolWait, EndsByItsDeadlineAPermitOrItsAbortWithoutExceptionsForTheLoser) {
  struct Case {
    const char* what;
    std::chrono::milliseconds within;
    Then then;
    bool permit;
    bool aborted;
    bool raises; // the abort itself is raised, as at every other suspension point
  };
  for (const Case& one : {
           Case{"the deadline passes", 20ms, Then::Nothing, false, false, false},
           Case{"a permit comes back", 1h, Then::PermitBack, true, false, false},
           Case{"the task is aborted", 1h, Then::Abort, false, true, true},
       }) {
    SCOPED_TRACE(one.what);
    const Ending ending = wait_for_permit(one.within, one.then);
    ASSERT_TRUE(ending.ended);
    EXPECT_EQ(ending.permit, one.permit);
    EXPECT_EQ(ending.aborted, one.aborted);
    EXPECT_EQ(ending.failure, "");
    if (!one.raises) {
      EXPECT_EQ(ending.raised, 0u);
    }
  }
}

} // namespace
} // namespace lanternix::engines
