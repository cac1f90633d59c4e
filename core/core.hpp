// core/ holds what every family of the core shares: this record and its boot, the dispatcher and
// request scope, events, errors, parameters and language, statement runs with their cancellation,
// background tasks, the desktop interface and the small app and tab handlers. Each family has a
// folder below, in one order, lowest first (core/README.md writes it down and CI checks it):
// store → workspaces → connections → gate → export → browse → accounts → mcp → agent → cli →
// teams → remote, speech. `Core` holds their state, one header per family and nothing of their
// work; the dispatcher registers their methods.
//
// `Core`: the one record of the running core, made once per successful boot by `open_core` and
// shared by every request handler, background task, tool and local server. It holds the store,
// the vault key, the event emitter, the desktop services, the settings and the records of every
// subsystem; each part is guarded by its own lock, and no operation holds two of them at once.
//
// Also here: the tools log kept in the record, and the clean-up of the local runtime file when
// the program exits.
#pragma once

#include "core/accounts/account_hooks.hpp"
#include "core/accounts/claude_status.hpp"
#include "core/agent/agent_state.hpp"
#include "core/cli/tools_state.hpp"
#include "core/connections/pool_state.hpp"
#include "core/desktop.hpp"
#include "core/events.hpp"
#include "core/gate/approvals_state.hpp"
#include "core/mcp/mcp_hooks.hpp"
#include "core/mcp/mcp_state.hpp"
#include "core/remote/remote_state.hpp"
#include "core/runs_state.hpp"
#include "core/set_once.hpp"
#include "core/speech/speech_cell.hpp"
#include "core/store/prefs.hpp"
#include "core/store/store.hpp"
#include "core/store/store_backlog.hpp"
#include "core/store/vault.hpp"
#include "core/teams/cloud_session.hpp"
#include "core/workspaces/registry.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace lanternix::core {

// Everything `open_core` gathers before the record is built.
struct CoreParts {
  std::filesystem::path data_dir;
  Store store;
  VaultChoice vault;
  std::shared_ptr<Events> events;
  std::shared_ptr<Desktop> desktop;
  Prefs prefs;
  std::shared_ptr<CurrentWorkspace> current;
  EventSender event_sender;
};

// The record is torn down from `data_dir` (first) to `speech` (last): the store's connection
// closes early and the vault key is wiped right after it. C++ destroys members in reverse order
// of declaration, so they are declared from the last to the first.
struct Core {
  explicit Core(CoreParts parts);
  ~Core(); // writes the store's backlog while the store is open
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  SpeechCell speech;                     // created by the first speech request
  SetOnce<std::weak_ptr<Core>> self_ref; // set right after the record is shared
  McpHooks mcp_hooks;                    // set by the MCP server at start-up
  AccountHooks account_hooks;            // set by the Claude accounts at start-up
  OAuthState oauth;
  CloudSession cloud;
  ClaudeStatus claude_status;
  ToolsState tools;
  McpState mcp;
  AgentState agent;
  RunningRuns running_runs;
  AgentSessions sessions;
  EventSender event_sender; // a second handle of the channel `events` sends on
  RemoteSlot remote;
  Approvals approvals;
  StoreBacklog backlog;
  Confirmations confirmations;
  ConnPool pool;
  WorkspaceHolder workspaces;
  Prefs prefs;
  mutable std::shared_mutex prefs_mutex; // guards `prefs`
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Events> events;
  std::string vault_source; // "keyring" or "file"
  VaultKey vault_key;
  Store store;
  std::filesystem::path data_dir;
};

// Builds the core for the data directory: creates the directory (private to its owner), opens
// the store, reads the language, obtains the vault key, reads the settings, builds the record and
// restores the active workspace. Blocking; may wait as long as the keychain takes. The error is
// the failure's own text (the operating system's, the store's, the keychain message, or the
// message of a failed workspace load).
std::expected<std::shared_ptr<Core>, std::string> open_core(const std::filesystem::path& data_dir,
                                                            std::shared_ptr<EventSink> sink,
                                                            std::shared_ptr<Desktop> desktop);

// ---- the tools log ----

// Appends the line, keeps the newest 400, then emits "tools" {"line": line}.
void tools_log(Core& core, std::string line);
void tools_log_push(Core& core, std::string_view line);

// ---- exit ----

// Deletes the local runtime file when it names this process; never fails.
void runtime_file_cleanup();

} // namespace lanternix::core
