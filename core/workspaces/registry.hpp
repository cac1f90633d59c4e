// The workspace holder of `Core` (`WorkspaceRegistry`): the workspace id the desktop window shows
// (shared with the event emitter), the records loaded so far, the workspace each tablet screen
// shows, the loader that reads a record on first use, and the links later subsystems attach.
//
// A record is shared through its handle as an immutable snapshot: readers take the snapshot and
// keep it for as long as they need; a writer takes the handle's write lock, builds the new record
// and swaps it in, so readers never wait on one another or on a writer and never see a record
// half changed. The map lock is never held while the loader runs or a record lock is awaited.
// Also here: the Personal workspace ids and which workspaces are usable on this computer.
#pragma once

#include "core/events.hpp"
#include "core/rpc_error.hpp"
#include "core/set_once.hpp"
#include "core/workspaces/links.hpp"
#include "core/workspaces/workspace.hpp"
#include "core/workspaces/workspace_store.hpp"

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

struct Core;

// Finds a workspace for the registry: nothing when it cannot be loaded or is not this account's.
using WorkspaceLoader = std::function<std::optional<Workspace>(std::string_view id)>;

// One workspace record shared by every holder of the handle.
class WorkspaceHandle {
public:
  explicit WorkspaceHandle(Workspace record)
      : record_(std::make_shared<const Workspace>(std::move(record))) {}

  // The record as it is now; it stays valid and unchanged for as long as it is kept.
  std::shared_ptr<const Workspace> snapshot() const {
    std::lock_guard lock(swap_mutex_);
    return record_;
  }

private:
  friend class WorkspaceWriteGuard;
  mutable std::mutex swap_mutex_; // held only to copy or swap the pointer
  std::shared_ptr<const Workspace> record_;
  std::mutex write_mutex_; // one writer at a time
};

// Exclusive right to change one record; the change is visible once `replace` returns.
class WorkspaceWriteGuard {
public:
  explicit WorkspaceWriteGuard(std::shared_ptr<WorkspaceHandle> handle)
      : handle_(std::move(handle)), lock_(handle_->write_mutex_) {}

  std::shared_ptr<const Workspace> record() const { return handle_->snapshot(); }
  void replace(Workspace record) {
    auto next = std::make_shared<const Workspace>(std::move(record));
    std::lock_guard lock(handle_->swap_mutex_);
    handle_->record_ = std::move(next);
  }

private:
  std::shared_ptr<WorkspaceHandle> handle_;
  std::unique_lock<std::mutex> lock_;
};

class WorkspaceRegistry {
public:
  explicit WorkspaceRegistry(std::shared_ptr<CurrentWorkspace> current)
      : current_(std::move(current)) {}

  // The id of the workspace the desktop shows.
  std::string current_id() const { return current_->get(); }
  const std::shared_ptr<CurrentWorkspace>& current() const { return current_; }

  // Set once, right after `Core` is built.
  SetOnce<WorkspaceLoader> loader;
  WorkspaceLinks links;

  // The handle of the id, loaded on first use; the blank record when the loader cannot supply
  // it. Two callers racing for a new id get the same handle.
  std::shared_ptr<WorkspaceHandle> handle(std::string_view id);
  // The handle only when the id is held already; never loads.
  std::shared_ptr<WorkspaceHandle> find(std::string_view id) const;
  // The snapshot of the id's record (`handle` then its snapshot).
  std::shared_ptr<const Workspace> record(std::string_view id);

  // Forgets the id's record; holders of its handle keep what they have.
  void evict(std::string_view id);
  // Forgets every record but "personal".
  void drop_team_workspaces();

  // The workspace a tablet screen shows, when recorded this run.
  std::optional<std::string> screen_workspace(std::string_view screen) const;
  void screen_workspace_set(std::string_view screen, std::string workspace_id);

  // The screens showing the id: tablet screens first (by screen id), then the desktop window
  // (none) when it shows the id.
  std::vector<std::optional<std::string>> screens_showing(std::string_view id) const;

  // The signed-in account's user id as last read at the store's secrets version; none when it
  // was read at another version (or never).
  std::optional<std::optional<std::string>> known_user_id(std::uint64_t secrets_version) const;
  void remember_user_id(std::uint64_t secrets_version, std::optional<std::string> user_id);

private:
  std::shared_ptr<CurrentWorkspace> current_;
  mutable std::shared_mutex records_mutex_;
  std::map<std::string, std::shared_ptr<WorkspaceHandle>, std::less<>> records_;
  mutable std::shared_mutex screens_mutex_;
  std::map<std::string, std::string, std::less<>> screens_;
  // Every access check asks who is signed in; the sealed record is opened once per change.
  mutable std::mutex user_mutex_;
  std::optional<std::uint64_t> user_version_;
  std::optional<std::string> user_id_;
};

using WorkspaceHolder = WorkspaceRegistry;

// Replaces the current workspace id; the event emitter sees the new id at once.
void workspace_holder_set(WorkspaceRegistry& holder, std::string workspace_id);

// ---- Personal workspace ids ----

// "personal:{user id}" for a non-empty user id, else "personal".
std::string personal_id_for(const std::optional<std::string>& user_id);

// The signed-in account's user id from the sealed `account` secret; nothing when no account is
// stored, it does not open or read, or it has no user id.
std::optional<std::string> signed_in_user_id(Core& core);

std::string personal_workspace_id(Core& core);

// ---- which workspaces are usable here ----

// The Personal workspaces of nobody or of the signed-in account, and team workspaces of the
// signed-in account.
bool workspace_is_local(Core& core, std::string_view id);
// The same for the account `signed_in_user_id` answered, read once for many workspaces.
bool workspace_is_local(Core& core, std::string_view id, const std::optional<std::string>& user_id);

// Shows the workspace on a tablet screen (remembered under "active_ws#screen:{}") or, without a
// screen, in the desktop window (remembered under "active_ws"). The switch happens even when the
// store fails to remember it; that failure is the result.
Rpc<void> set_active_workspace(Core& core, const std::optional<std::string>& screen,
                               std::string_view workspace_id);

} // namespace lanternix::core
