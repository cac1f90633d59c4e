// core/mcp/: the local MCP server as the core runs it: its lifecycle, tokens, the runtime file
// through which local programs find it, and the tools it offers. The mcp library below the core
// speaks the protocol; this folder gives it the core's state and answers.
//
// The local MCP server's records in `Core`: the user-facing server with the reason its last start
// failed, the agent's own server with its address and tokens, the tool source, the clients
// waiting for consent, and the cache of fetched OAuth signing keys. All empty at boot: no server
// runs, no key has been fetched and nobody waits.
#pragma once

#include "base/async/watch.hpp"
#include "core/gate/origin.hpp"
#include "core/mcp/tool_source.hpp"
#include "core/rpc_error.hpp"
#include "core/set_once.hpp"
#include "mcp/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct PendingConsent; // an MCP client waiting for the user's consent
struct FetchedKeys;    // the site's signing keys with the instant they were obtained
class OAuthSite;       // how the vendor's site is reached
struct ToolCall;       // one call as a tool body gets it

using ToolBody = boost::asio::awaitable<ToolResult> (*)(ToolCall call);

// A tool only the in-app agent calls, which the agent adds when the core opens.
struct AgentTool {
  std::string_view name;
  ToolBody body;
};

struct McpState {
  std::mutex mutex; // guards every member up to `server_config`; never held across a wait
  std::unique_ptr<mcp::McpServerHandle> server; // the user-facing server while it runs
  std::optional<mcp::StartError> error;         // why its last start failed
  bool configuring = false;                     // a reconfiguration is under way
  bool stopped = false; // stopped for good: a start still waiting for its port gives up
  base::WatchCell<std::uint64_t> configured{0}; // bumped at the end of every reconfiguration

  std::unique_ptr<mcp::McpServerHandle> agent_server; // the agent's own server
  std::optional<std::string> agent_url;               // "http://127.0.0.1:{}/mcp"
  // The agent's per-conversation bearer tokens and the origin each conversation runs under.
  std::map<std::string, RunOrigin> agent_tokens;
  // The token last issued to each tab's agent session, by tab id.
  std::map<std::string, std::string> tab_tokens;
  std::shared_ptr<McpToolSource> tools; // none: the database tools, set on first use
  // Timings and limits of the next server started; tests shorten them.
  mcp::ServerConfig server_config;
  SetOnce<std::vector<AgentTool>> agent_tools; // set by the agent when the core opens
};

// OAuth access of outside clients: the site's signing keys, the consent requests waiting for the
// user, and the seams tests replace (the site, the monotonic clock, how long a client is held).
struct OAuthState {
  mutable std::shared_mutex keys_mutex;
  std::shared_ptr<const FetchedKeys> keys; // none until a fetch or the stored copy gives some
  std::mutex try_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_try; // the last fetch started

  std::mutex consent_mutex; // never held across a wait
  // Keyed by "{client id}|{workspace id}".
  std::map<std::string, std::shared_ptr<PendingConsent>> consents;

  std::mutex site_mutex;
  std::shared_ptr<OAuthSite> site; // made on first use unless a test set one
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  std::chrono::seconds consent_hold{120};
};

} // namespace lanternix::core
