#include "core/gate/approval_methods.hpp"

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/gate/approvals.hpp"
#include "core/params.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

RpcResult answered(Rpc<Approval> approval) {
  if (!approval) {
    return std::unexpected(std::move(approval.error()));
  }
  return json::value(approval_notice(*approval));
}

RpcResult approval_pending(Call& call) {
  json::array list;
  for (const Approval& approval : pending_approvals(call.core->approvals)) {
    list.push_back(approval_notice(approval));
  }
  return json::value(std::move(list));
}

// An answer with a tablet's screen in scope must carry that tablet's signature.
RpcResult approval_answer(Call& call) {
  auto answer = decoded_record(call.params, answer_approval);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  auto id = param_text(call.params, "id");
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  return answered(apply_approval_answer(call.core->approvals, *id, *answer, call.scope.screen));
}

// The window's own answer: only a JSON true allows, and it never carries a signature, so it is
// refused for a request that came from a tablet.
RpcResult approval_respond(Call& call) {
  auto id = param_text(call.params, "id");
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  if (call.scope.screen) {
    return std::unexpected(bilingual_error("local_only", "从平板回复审批要带设备签名",
                                           "Answers from a tablet must be signed"));
  }
  ApprovalAnswer answer;
  answer.allow = param(call.params, "allow") == json::value(true);
  answer.typed_env_name = param_text_opt(call.params, "confirmText");
  auto applied = apply_approval_answer(call.core->approvals, *id, answer, std::nullopt);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return json::object{};
}

} // namespace

void add_approval_methods(MethodTable& table) {
  table.add_plain("approval.pending", approval_pending);
  table.add_plain("approval.answer", approval_answer);
  table.add_plain("approval.respond", approval_respond);
}

} // namespace lanternix::core
