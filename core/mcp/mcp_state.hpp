// core/mcp/: the local MCP server as the core runs it: its lifecycle, tokens, the runtime file
// through which local programs find it, and the tools it offers. The mcp library below the core
// speaks the protocol; this folder gives it the core's state and answers.
//
// The local MCP server's records in `Core`: the user-facing server with the reason its last start
// failed, the agent's own server with its address and tokens, the tool source, the clients
// waiting for consent, and the cache of fetched OAuth signing keys. All empty at boot: no server
// runs and no key has been fetched.
#pragma once

#include "base/async/watch.hpp"
#include "core/gate/origin.hpp"
#include "mcp/server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace lanternix::core {

struct PendingConsent; // an MCP client waiting for the user's consent
struct OAuthKey;       // one fetched signing key
class McpToolSource;   // what the servers' callers are offered and how their calls run

struct McpState {
  std::mutex mutex; // guards every member up to `consents`; never held across a wait
  std::unique_ptr<mcp::McpServerHandle> server; // the user-facing server while it runs
  std::optional<mcp::StartError> error;         // why its last start failed
  bool configuring = false;                     // a reconfiguration is under way
  base::WatchCell<std::uint64_t> configured{0}; // bumped at the end of every reconfiguration

  std::unique_ptr<mcp::McpServerHandle> agent_server; // the agent's own server
  std::optional<std::string> agent_url;               // "http://127.0.0.1:{}/mcp"
  // The agent's per-conversation bearer tokens and the origin each conversation runs under.
  std::map<std::string, RunOrigin> agent_tokens;
  // The token last issued to each tab's agent session, by tab id.
  std::map<std::string, std::string> tab_tokens;
  std::shared_ptr<McpToolSource> tools; // none: both servers offer no tools
  // Timings and limits of the next server started; tests shorten them.
  mcp::ServerConfig server_config;

  std::map<std::string, std::shared_ptr<PendingConsent>> consents; // keyed by request id
};

struct OAuthKeyCache {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<const OAuthKey>> by_key_id;
};

} // namespace lanternix::core
