// The gate's own steps after the read checks, shared by its source files and its tests: running
// the text on a handle, the write path with its decision by source, and acting on an approval's
// outcome.
#pragma once

#include "core/connections/pool_state.hpp"
#include "core/gate/approval.hpp"
#include "core/gate/gate.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

namespace lanternix::core {

// A run whose text writes, with what its decision needs.
struct WriteRun {
  RunContext run;
  std::optional<RunConfirm> confirm;
  EngineHandle read_engine; // for the preview a confirmation or approval shows
  engines::StatementBatch batch;
  std::uint64_t cap = 1;
};

// `run_statements` on the handle with the cap, the timeout and the automatic limit, then
// `finish_run`. A read run refuses every write before anything is sent. `first_rows` is told
// of the first result set's rows while they are read.
boost::asio::awaitable<Rpc<GateAnswer>> execute_run(std::shared_ptr<Core> core, RunContext run,
                                                    EngineHandle engine, std::uint64_t cap,
                                                    bool write,
                                                    std::optional<std::uint64_t> auto_limit,
                                                    engines::RowsSeen first_rows = {});

// The write access check, the decision by source, then the write on the write account.
boost::asio::awaitable<Rpc<GateAnswer>> run_write(std::shared_ptr<Core> core, WriteRun write);

// A denial, an expiry or a cancellation is recorded and refused; an allowance checks write access
// and the environment's AI policy again and runs the write with the approving tablet screen, if
// any, in the origin.
boost::asio::awaitable<Rpc<GateAnswer>> act_on_approval(std::shared_ptr<Core> core, RunContext run,
                                                        std::uint64_t cap, ApprovalOutcome outcome);

} // namespace lanternix::core
