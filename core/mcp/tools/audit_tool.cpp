// audit_query: the audit log as an AI caller may see it. A Personal workspace keeps no audit log,
// so it answers no records and says why; reading a team's log from the cloud is not built yet.
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

asio::awaitable<RpcResult> audit_query_tool(ToolCall call) {
  // A named environment must exist, whatever the log holds.
  if (auto environment = arg_str(call.args, "environment")) {
    if (auto env = require_env(*call.core, call.scope, *environment); !env) {
      co_return std::unexpected(std::move(env.error()));
    }
  }
  auto workspace = current_workspace(*call.core, call.scope);
  if (workspace->team) {
    co_return std::unexpected(bilingual_error("unavailable", "这个版本还不能读取团队审计",
                                              "This version can't read the team audit log yet"));
  }
  constexpr std::size_t kept = 0;
  co_return json::object{
      {"records", json::array{}},
      {"more", false},
      {"summary",
       language_is_english() ? fmt::format("{} records", kept) : fmt::format("{} 条记录", kept)},
      {"note", pick_text("个人工作区没有审计", "Personal workspaces have no audit log")}};
}

} // namespace lanternix::core
