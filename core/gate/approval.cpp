#include "core/gate/approval.hpp"

namespace lanternix::core {

// The approvals part (pending approvals, their events, tablet answers) is not in this build:
// MCP writes that need a person's approval are refused until it is.
boost::asio::awaitable<Rpc<ApprovalOutcome>> await_write_approval(std::shared_ptr<Core>,
                                                                  WriteApprovalRequest) {
  co_return std::unexpected(
      bilingual_error("unavailable", "这个版本还不能审批 MCP 客户端的写操作",
                      "Approving the writes of MCP clients is not available in this version"));
}

} // namespace lanternix::core
