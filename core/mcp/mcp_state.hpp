// core/mcp/: the local MCP server as the core runs it: its lifecycle, tokens, the runtime file
// through which local programs find it, and the tools it offers. The mcp library below the core
// speaks the protocol; this folder gives it the core's state and answers.
//
// The local MCP server's records in `Core`: the running server with its port or the reason it is
// down, the clients waiting for consent, and the cache of fetched OAuth signing keys. All empty at
// boot: no server runs and no key has been fetched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace lanternix::core {

class McpServer;       // a listening server
struct PendingConsent; // an MCP client waiting for the user's consent
struct OAuthKey;       // one fetched signing key

struct McpState {
  std::mutex mutex;
  std::shared_ptr<McpServer> server;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error; // why the server is down, in the user's language
  std::map<std::string, std::shared_ptr<PendingConsent>> consents; // keyed by request id
};

struct OAuthKeyCache {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<const OAuthKey>> by_key_id;
};

} // namespace lanternix::core
