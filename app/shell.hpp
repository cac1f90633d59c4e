// `Shell`: the running desktop shell as every part of it sees it, shared by reference counting
// (the "application handle"): the configuration, the runtime, the boot slot, the updater state,
// the method table, the hooks of subsystems that start work at fixed moments, and the GUI
// objects. The GUI objects are touched on the GUI thread only.
#pragma once

#include "app/core_slot.hpp"
#include "app/save_grants.hpp"
#include "app/shell_context.hpp"
#include "app/threads.hpp"
#include "app/updates/updates.hpp"
#include "app/view_ends.hpp"
#include "core/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace lanternix::app {

struct TrayItems;

// Work of other subsystems that the shell starts; empty until the subsystem is built.
struct ShellHooks {
  // Starts the remote-access host for tablets; the error is the message to log.
  std::function<boost::asio::awaitable<core::Rpc<void>>(std::shared_ptr<core::Core>)>
      remote_host_start;
  // Pulls the current team workspace's changes (on window focus); its outcome is dropped.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<core::Core>)> team_pull;
};

// The hooks of the shipped program: the team pull on focus and the remote-access start at boot.
ShellHooks program_hooks();

struct Shell {
  Shell(const ShellContext& shell_context, Runtime& shell_runtime, ShellHooks shell_hooks);

  const ShellContext& context;
  Runtime& runtime;
  ShellHooks hooks;
  std::shared_ptr<const core::MethodTable> methods;
  CoreSlot slot;
  std::optional<Updates> updates; // created by the setup hook
  SaveGrants save_grants;

  // ---- GUI thread only ----
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr; // the window "main"
  WebKitWebView* view = nullptr;
  std::shared_ptr<TrayItems> tray;
  // The notices the next page load shows, and the script that hands them to it (page_notices.hpp).
  std::vector<boost::json::object> page_notices;
  WebKitUserScript* notice_script = nullptr;
  // How the page's web processes ended lately, which decides whether the page is loaded again.
  ViewEnds view_ends;
  // The deep links the program was started with.
  std::vector<std::string> start_links;
};

} // namespace lanternix::app
