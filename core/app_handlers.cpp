/*
 * Answers the application-level calls: clipboard, links, file dialogs, updates, language, the
 * overall state and the preferences. add_app_methods registers the handlers in a method table;
 * quick ones return their result directly, while those that wait are coroutines. Summaries of the
 * account, workspace, MCP service and model come through the functions in AppViews, so their
 * source can be replaced without touching the handlers. Shared state in the core is copied under
 * its mutex and used after the lock is released.
 */
#include "core/app_handlers.hpp"

#include "base/async/blocking.hpp"
#include "base/utf8.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/params.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/removal.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <system_error>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Four times 1024 times 1024 bytes, and exclusive: a file of exactly this size is refused, one of
// 4194303 bytes is still read.
constexpr std::uintmax_t open_dialog_text_limit = 4194304;

// Keeps the key in the answer with a null value, so a client needn't tell a missing key from an
// empty result.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

RpcResult desktop_outcome(const std::expected<void, std::string>& done) {
  if (!done) {
    return std::unexpected(rpc_error("internal", done.error()));
  }
  return json::object{};
}

RpcResult app_copy(Call& call) {
  auto text = param_text(call.params, "text");
  if (!text) {
    return std::unexpected(text.error());
  }
  return desktop_outcome(call.core->desktop->copy_text(*text));
}

RpcResult app_open_url(Call& call) {
  auto url = param_text(call.params, "url");
  if (!url) {
    return std::unexpected(url.error());
  }
  return desktop_outcome(call.core->desktop->open_url(*url));
}

// The dialogs wait for the user on the GUI thread; the request waits on the blocking pool, not
// on a runtime worker.
asio::awaitable<RpcResult> app_save_dialog(Call& call) {
  auto name = param_text_opt(call.params, "defaultName").value_or("export");
  auto filters = param_json(call.params, "filters");
  auto desktop = call.core->desktop;
  // The job owns copies of all it needs, so the pool thread doesn't touch the call.
  auto job = [desktop, name, filters] { return desktop->save_dialog(name, filters); };
  auto chosen = co_await base::run_blocking(std::move(job));
  // An error here means that the job itself failed. A dialog closed without a choice is a success
  // whose path is null.
  if (!chosen) {
    co_return std::unexpected(rpc_error("internal", chosen.error()));
  }
  co_return json::object{{"path", text_or_null(*chosen)}};
}

asio::awaitable<RpcResult> app_open_dialog(Call& call) {
  auto filters = param_json(call.params, "filters");
  auto desktop = call.core->desktop;
  auto job = [desktop, filters] {
    std::pair<std::optional<std::string>, std::optional<std::string>> found;
    found.first = desktop->open_dialog(filters);
    if (found.first) {
      // Read inside the job, so the file access stays on the blocking pool as well. A path can
      // come back with a null text when open_dialog_text refuses the file.
      found.second = open_dialog_text(*found.first);
    }
    return found;
  };
  auto picked = co_await base::run_blocking(std::move(job));
  if (!picked) {
    co_return std::unexpected(rpc_error("internal", picked.error()));
  }
  co_return json::object{{"path", text_or_null(picked->first)},
                         {"text", text_or_null(picked->second)}};
}

asio::awaitable<RpcResult> app_update(Call& call) {
  auto action = param_text_opt(call.params, "do").value_or("status");
  if (action != "check" && action != "install" && action != "status") {
    co_return std::unexpected(rpc_error("bad_request", fmt::format("app.update: do {}?", action)));
  }
  json::value result = co_await call.core->desktop->update(action);
  // Only a failed install becomes an RPC error; for "check" and "status" an "error" field is
  // passed on as part of the result.
  if (action == "install" && result.is_object()) {
    if (const auto* error = result.as_object().if_contains("error");
        error != nullptr && error->is_string()) {
      co_return std::unexpected(rpc_error("update", error->as_string()));
    }
  }
  co_return result;
}

RpcResult app_locale(const AppViews& views, Call& call) {
  const auto& lang = param(call.params, "lang");
  // Anything but the string "en", a value of another type included, selects Chinese.
  const bool english = lang.is_string() && lang.as_string() == "en";
  // Without a change nothing is saved and no event goes out.
  if (english == language_is_english()) {
    return json::object{};
  }
  auto& core = *call.core;
  set_language_english(english);
  const std::string_view code = english ? "en" : "zh";
  if (auto saved = kv_set_string(core.store, "locale", code); !saved) {
    return std::unexpected(saved.error());
  }
  core.events->emit(call.scope, "locale", json::object{{"lang", code}});
  // Both summaries are built again after the switch, so any text in them that depends on the
  // language is sent in the new one.
  core.events->emit(call.scope, "mcp", views.mcp_status(core));
  core.events->emit(call.scope, "workspace", views.workspace_summary(core, call.scope));
  return json::object{};
}

RpcResult app_state(const AppViews& views, Call& call) {
  auto& core = *call.core;
  json::value account = views.account_summary(core);
  Prefs prefs;
  {
    std::shared_lock lock(core.prefs_mutex);
    // Copied so that the views below run without the preferences lock.
    prefs = core.prefs;
  }
  json::object prefs_shown = prefs_json(prefs);
  // Replaces the stored model with the choice that applies in this scope; prefs_set shapes its
  // answer the same way.
  prefs_shown["model"] = views.model_choice(core, call.scope, prefs);
  json::value claude;
  {
    std::shared_lock lock(core.claude_status.mutex);
    claude = core.claude_status.status;
  }
  json::object state;
  state["version"] = program_version();
  state["platform"] = core.desktop->platform();
  state["account"] = std::move(account);
  state["workspace"] = views.workspace_summary(core, call.scope);
  state["mcp"] = views.mcp_status(core);
  state["prefs"] = std::move(prefs_shown);
  state["claude"] = std::move(claude);
  state["vault"] = core.vault_source;
  return state;
}

// Starts the slot's work in the background with its own reference to the core; an empty slot
// starts nothing.
template <typename Slot>
void start_hook(const asio::any_io_executor& executor, const Slot& slot,
                const std::shared_ptr<Core>& core) {
  if (const auto* hook = slot.get()) {
    // Detached: nobody waits for the hook or sees its outcome, so the calling handler can answer
    // before the work is done.
    asio::co_spawn(executor, (*hook)(core), asio::detached);
  }
}

// Merges the patch, saves the result, and then starts only the background work that the changed
// fields call for. The views arrive as a shared pointer by value, so the coroutine's frame keeps
// them alive across suspensions.
asio::awaitable<RpcResult> prefs_set(std::shared_ptr<const AppViews> views, Call& call) {
  auto& core = *call.core;
  const json::value& given = param(call.params, "patch");
  // Only an object is merged; anything else patches nothing, and the corrections still apply.
  const json::value patch = given.is_object() ? given : json::value(nullptr);
  Prefs before;
  {
    std::shared_lock lock(core.prefs_mutex);
    // Kept to find out below which fields really changed; a patch that repeats the current values
    // starts no hook.
    before = core.prefs;
  }
  Prefs after;
  {
    std::unique_lock lock(core.prefs_mutex);
    // A patch that does not read as settings leaves them as they are; the answer shows that.
    (void)apply_prefs_patch(core.prefs, patch);
    // Copied under the same exclusive lock as the merge, so no other writer can slip in between.
    // Saving then uses the copy and doesn't hold up readers.
    after = core.prefs;
  }
  if (auto saved = save_prefs(core.store, after); !saved) {
    co_return std::unexpected(saved.error());
  }
  if (const auto* model = patch.is_object() ? patch.as_object().if_contains("model") : nullptr;
      model != nullptr && !model->is_null()) {
    auto workspace = current_workspace(core, call.scope);
    // A patch that names a model also records it for the agent scope of the current workspace. The
    // stored value is the merged one from `after`, not the raw patch; a failure to store it
    // doesn't fail the call.
    const std::string key = "agent_choice:" + scope_key(agent_scope_of(core, *workspace));
    (void)kv_set_value(core.store, key, after.model);
  }
  const auto executor = co_await asio::this_coro::executor;
  // Compares values, not the keys in the patch: a new claude_path alone leaves the MCP service
  // untouched and only refreshes the Claude status.
  if (before.mcp_port != after.mcp_port || before.mcp_enabled != after.mcp_enabled) {
    start_hook(executor, core.mcp_hooks.configure, call.core);
  }
  if (before.claude_path != after.claude_path) {
    start_hook(executor, core.account_hooks.refresh_claude, call.core);
  }
  json::object shown = prefs_json(after);
  shown["model"] = views->model_choice(core, call.scope, after);
  co_return shown;
}

RpcResult accounts_dismiss_note(Call& call) {
  if (auto removed = kv_delete(call.core->store, "claude_token_removed"); !removed) {
    return std::unexpected(removed.error());
  }
  return json::object{};
}

std::string scope_workspace_id(Core& core, const RequestScope& scope) {
  // A workspace named by the request wins over the one currently selected.
  return scope.workspace ? *scope.workspace : core.workspaces.current_id();
}

} // namespace

// The project version of the top-level CMakeLists.txt, the only place it is written. Weak, so
// that the updater's tests can link the program as a later release would build it.
[[gnu::weak]] std::string_view program_version() {
  // The macro has to be a string literal, because the returned view doesn't own its characters.
  return LANTERNIX_VERSION;
}

std::optional<std::string> open_dialog_text(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // Catches missing paths and directories through `error`, and refuses large files before the
  // buffer is allocated.
  if (error || size >= open_dialog_text_limit) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  // The file may have grown since its size was read: read at most the limit, and refuse a file
  // that has more.
  std::string text(static_cast<std::size_t>(open_dialog_text_limit), '\0');
  // A file shorter than the buffer sets the end-of-file and fail bits, which is the normal case
  // here; that is why only bad() counts as a failure.
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  // A completely filled buffer means that the file reached the limit after its size was read.
  if (text.size() >= open_dialog_text_limit || !base::is_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

// Workspace, MCP and model views read the real core; only the account view is fixed and reports
// nobody signed in.
AppViews interim_app_views() {
  AppViews views;
  views.account_summary = [](Core&) -> json::value { return json::object{{"signedIn", false}}; };
  views.workspace_summary = [](Core& core, const RequestScope& scope) -> json::value {
    auto id = scope_workspace_id(core, scope);
    auto record = core.workspaces.record(id);
    json::object summary{{"id", id}};
    // An id without a record gives a null name and the kind "personal" instead of an error.
    summary["name"] = record ? json::value(record->name) : json::value(nullptr);
    summary["kind"] = record && record->team ? "team" : "personal";
    return summary;
  };
  views.mcp_status = [](Core& core) -> json::value { return mcp_status(core); };
  views.model_choice = [](Core& core, const RequestScope& scope, const Prefs& prefs) {
    return effective_model_choice(core, scope, prefs);
  };
  return views;
}

void add_app_methods(MethodTable& table, AppViews views) {
  // One immutable copy serves all handlers; each lambda holds a reference, so it lives as long as
  // the table's entries.
  auto shared = std::make_shared<const AppViews>(std::move(views));
  table.add_plain("app.copy", app_copy);
  table.add_plain("app.openUrl", app_open_url);
  table.add("app.saveDialog", app_save_dialog);
  table.add("app.openDialog", app_open_dialog);
  table.add("app.update", app_update);
  table.add_plain("app.locale", [shared](Call& call) { return app_locale(*shared, call); });
  table.add_plain("app.state", [shared](Call& call) { return app_state(*shared, call); });
  table.add_plain("accounts.dismissNote", accounts_dismiss_note);
  table.add("prefs.set", [shared](Call& call) { return prefs_set(shared, call); });
}

} // namespace lanternix::core
