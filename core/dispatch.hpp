// The one dispatcher every request of the user interface goes through: a method name and its
// JSON parameters in, a JSON answer or an `RpcError` out.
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

class MethodTable {
public:
  // Every method name of the program, grouped by family.
  static std::span<const std::string_view> names();
  static bool knows(std::string_view method);

  // Sets (or replaces) the arm of a known method; false for a name outside the set.
  bool add(std::string_view method, MethodArm arm);
  bool add_plain(std::string_view method, PlainArm arm);

  // The arm, or null while the method's family has not added it.
  const MethodArm* find(std::string_view method) const;

private:
  std::map<std::string, MethodArm, std::less<>> arms_;
};

// The table with the arms of every family built into this program; "run" carries statements out
// through the write gate.
MethodTable standard_method_table();

// The answer of a known method whose family is not part of this build yet.
RpcError method_unavailable(std::string_view method);

// Looks the method up and runs its arm.
boost::asio::awaitable<RpcResult> dispatch(const MethodTable& table, Call call);

// The workspace a request works in when it arrives: the screen's own active workspace, else the
// computer's current one (`screen_workspace`), then `dispatch` with that scope.
boost::asio::awaitable<RpcResult> dispatch_in_scope(const MethodTable& table,
                                                    std::shared_ptr<Core> core,
                                                    std::optional<ScreenContext> screen,
                                                    std::string method, boost::json::value params);

} // namespace lanternix::core
