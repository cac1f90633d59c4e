// The end of a core. What its families hold on the runtime (the pipes of Claude Code children,
// the MCP servers' listeners and connections, the sockets of database clients, SSH tunnels) was
// registered with the runtime's reactor and must be closed through it while it still exists.
// Every owner of a core (the program, the core host, the benchmarks, the tests' fixtures) ends it
// in one order:
//   1. stop taking requests;
//   2. `stop_core` on the running runtime: the families stop top-down;
//   3. stop the runtime's workers;
//   4. let go of the core, so that it is destroyed before the reactor (a task the workers dropped
//      may still hold it: then it goes with that task, when the reactor destroys it);
//   5. only then destroy the `io_context` or thread pool.
// No destructor of the core's records posts to, or releases a descriptor into, a reactor that may
// be gone, because by step 5 nothing of the core is left for the reactor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>

namespace lanternix::core {

struct Core;

// Remote access closes its relay socket and ends its tasks, statement runs and agent turns are
// told to stop, the kept Claude Code children end (killed and
// reaped), both MCP servers stop and give their clients a moment, and the pool lets go of its
// database clients and shuts its SSH tunnels down. Safe to run twice.
boost::asio::awaitable<void> stop_core(std::shared_ptr<Core> core);

// `stop_core` from a thread that is none of the runtime's workers: waits at most `limit` for it
// and answers false when the limit came first (what is left then goes with the reactor).
bool stop_core_before_exit(std::shared_ptr<Core> core, const boost::asio::any_io_executor& executor,
                           std::chrono::milliseconds limit);

// The whole end for an owner whose runtime is a thread pool (the tests' fixtures, the
// benchmarks): steps 2 to 4 above on `pool`, which the caller destroys afterwards; before the
// workers stop, the blocking pool's jobs still running end. With a null `core` only the jobs and
// the workers.
void end_core_on(boost::asio::thread_pool& pool, std::shared_ptr<Core>& core);

} // namespace lanternix::core
