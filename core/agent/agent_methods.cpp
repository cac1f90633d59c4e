// The conversation requests of the agent panel and the full-screen conversations.
#include "core/agent/agent_file.hpp"
#include "core/agent/agent_turn.hpp"
#include "core/agent/ask.hpp"
#include "core/agent/conversations.hpp"
#include "core/agent/title.hpp"
#include "core/params.hpp"

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// The arm of a method that takes one text parameter and answers {} unless it fails.
template <typename Body> PlainArm erase_arm(std::string_view name, Body body) {
  // The arm keeps `name` as a view, so the text behind it must outlive the method table; the
  // string literals passed below do.
  return [name, body](Call& call) -> RpcResult {
    auto tab = param_text(call.params, name);
    if (!tab) {
      return std::unexpected(std::move(tab.error()));
    }
    // The body runs only once the parameter has been read as text. It must return something that
    // tests false on failure and has error(); a success value is dropped.
    if (auto done = body(call, *tab); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return json::object();
  };
}

} // namespace

void add_agent_methods(MethodTable& table) {
  // The coroutine holds `call` by reference across the wait, so the Call must stay alive until the
  // answer is ready. The plain arms finish before they return.
  table.add("agent.send", [](Call& call) -> asio::awaitable<RpcResult> {
    co_return co_await send_agent_message(call.core, call.scope, call.params);
  });
  table.add_plain("agent.history", [](Call& call) -> RpcResult {
    auto tab = param_text(call.params, "tabId");
    if (!tab) {
      return std::unexpected(std::move(tab.error()));
    }
    return chat_history(*call.core, *tab);
  });
  table.add_plain("agent.stop", erase_arm("tabId", [](Call& call, const std::string& tab) {
                    stop_agent_turn(*call.core, tab);
                    // Stopping reports no result, so an empty success is returned to give the arm
                    // something to test.
                    return Rpc<void>();
                  }));
  // One body serves two requests: agent.clear reads the conversation's id from "tabId" and
  // ask.delete from "id", and both end in clear_chat. It captures nothing, so each arm can hold
  // its own copy.
  const auto clear = [](Call& call, const std::string& tab) { return clear_chat(call.core, tab); };
  table.add_plain("agent.clear", erase_arm("tabId", clear));
  table.add_plain("ask.delete", erase_arm("id", clear));
  table.add("agent.file", [](Call& call) -> asio::awaitable<RpcResult> {
    co_return co_await agent_file(call.core, call.params);
  });
  table.add("tabs.title", [](Call& call) -> asio::awaitable<RpcResult> {
    co_return co_await generate_tab_title(call.core, call.scope, call.params,
                                          std::chrono::seconds(15));
  });
  table.add_plain("ask.list", [](Call& call) -> RpcResult {
    return list_ask_chats(*call.core, call.scope, call.params);
  });
  table.add_plain("ask.update", [](Call& call) -> RpcResult {
    return update_ask_chat(*call.core, call.scope, call.params);
  });
}

} // namespace lanternix::core
