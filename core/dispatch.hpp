// The one dispatcher every request of the user interface goes through: a method name and its
// JSON parameters in, a JSON answer or an `RpcError` out.
//
// An arm answers with a JSON value, or with the JSON text of its answer when the answer is too
// large to be built as a value first (the rows of "run"). The bridges to the page ask for text
// (`dispatch_text`), which a value arm's answer is written into; callers inside the program ask
// for a value (`dispatch`), which a text arm's answer is parsed into. Either way the answer
// reads the same.
//
// `MethodTable` knows the full, fixed set of method names; each family of methods adds the arms
// that carry its methods out (`standard_method_table` lists the families built into this
// program). A name outside the set answers "not_found" "unknown method {}"; a known name whose
// family has not added its arm answers "unavailable". Names match exactly, byte for byte.
//
// Requests run concurrently, each with its own `RequestScope`, which the dispatcher hands to the
// arm explicitly; no lock is held across a request.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace lanternix::core {

struct Core;

// One request as an arm sees it.
struct Call {
  std::shared_ptr<Core> core;
  RequestScope scope;
  std::string method;
  boost::json::value params; // owned by the request for its whole run
};

using MethodArm = std::function<boost::asio::awaitable<RpcResult>(Call& call)>;

// An arm for a method that needs no waiting.
using PlainArm = std::function<RpcResult(Call& call)>;

// An answer already written as JSON text.
using RpcText = Rpc<std::string>;
using TextArm = std::function<boost::asio::awaitable<RpcText>(Call& call)>;

class MethodTable {
public:
  // Every method name of the program, grouped by family.
  static std::span<const std::string_view> names();
  static bool knows(std::string_view method);

  // Sets (or replaces) the arm of a known method; false for a name outside the set.
  bool add(std::string_view method, MethodArm arm);
  bool add_plain(std::string_view method, PlainArm arm);
  bool add_text(std::string_view method, TextArm arm);

  using Arm = std::variant<MethodArm, TextArm>;
  // The arm, or null while the method's family has not added it.
  const Arm* find(std::string_view method) const;

private:
  bool put(std::string_view method, Arm arm);

  std::map<std::string, Arm, std::less<>> arms_;
};

// The table with the arms of every family built into this program; "run" carries statements out
// through the write gate.
MethodTable standard_method_table();

// The answer of a known method whose family is not part of this build yet.
RpcError method_unavailable(std::string_view method);

// Looks the method up and runs its arm: the answer as a value, or as JSON text.
boost::asio::awaitable<RpcResult> dispatch(const MethodTable& table, Call call);
boost::asio::awaitable<RpcText> dispatch_text(const MethodTable& table, Call call);

// `dispatch` and `dispatch_text` of a request as it arrives, in the workspace it works in: the
// screen's own active workspace, else the computer's current one (`screen_workspace`).
boost::asio::awaitable<RpcResult> dispatch_in_scope(const MethodTable& table,
                                                    std::shared_ptr<Core> core,
                                                    std::optional<ScreenContext> screen,
                                                    std::string method, boost::json::value params);
boost::asio::awaitable<RpcText> dispatch_text_in_scope(const MethodTable& table,
                                                       std::shared_ptr<Core> core,
                                                       std::optional<ScreenContext> screen,
                                                       std::string method,
                                                       boost::json::value params);

// A bridge's reply to a request as JSON text: {"result": the answer} or {"error": its error}. The
// answer is wrapped where it lies: its writer's block mostly has room to spare, so the text moves
// over in place instead of into a second block of its size.
std::string reply_text(RpcText answer);

} // namespace lanternix::core
