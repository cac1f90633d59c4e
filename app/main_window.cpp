#include "app/main_window.hpp"

#include "app/boot.hpp"
#include "app/event_bridge.hpp"
#include "app/gui_thread.hpp"
#include "app/page_notices.hpp"
#include "app/page_protocol.hpp"
#include "app/script_bridge.hpp"
#include "app/shell.hpp"
#include "app/view_ends.hpp"
#include "app/window_size.hpp"
#include "base/async/task.hpp"
#include "base/descriptors.hpp"
#include "base/files.hpp"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace json = boost::json;

namespace {

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE; // the program stays in the tray
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (auto shell = static_cast<std::weak_ptr<Shell>*>(data)->lock()) {
    on_window_focus(shell);
  }
  return FALSE;
}

// Only the page's own origin loads; anything else is refused before a request leaves.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(target)) {
    webkit_policy_decision_use(decision);
  } else {
    spdlog::info("navigation refused: {}", target);
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

EndReason ending_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
  case WEBKIT_WEB_PROCESS_CRASHED:
    return {"它崩溃了", "it crashed"};
  case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
    return {"它超出了内存上限", "it went over its memory limit"};
  case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
    break;
  }
  return {"它被结束了", "it was ended"};
}

std::string page_address(const Shell& shell) {
  return page_origin() + "/" + shell.context.window.page;
}

// Every load may start a web process (and, at the first, the network process), which WebKit
// starts with every descriptor of this program that lacks close-on-exec.
void load_page(Shell& shell) {
  base::mark_descriptors_close_on_exec();
  shell.view_ends.loading(ViewEnds::Clock::now());
  webkit_web_view_load_uri(shell.view, page_address(shell).c_str());
}

// The row of ends that made the window give up, in the data folder; its path when written.
std::optional<std::filesystem::path> write_view_log(const Shell& shell) {
  auto folder = app_data_dir(shell.context.identifier);
  if (!folder) {
    return std::nullopt;
  }
  std::string text;
  for (const auto& line : shell.view_ends.ends_in_a_row()) {
    text += line + "\n";
  }
  const auto log = *folder / "web-view.log";
  if (auto written = base::write_file_atomic(log, text); !written) {
    spdlog::warn("{}", written.error());
    return std::nullopt;
  }
  return log;
}

// A web process that ended leaves the window showing its last picture with nothing behind it.
// The page is loaded again in the same window on a new web process, as at a start: it restores
// its tabs from the core, which never stopped, and tells the person in one line.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  const EndReason why = ending_reason(reason);
  spdlog::warn("the page's web process ended ({})", why.en);
  // Once this signal's emission is over: WebKit is still tearing the old process down.
  run_on_next_turn([weak = *static_cast<std::weak_ptr<Shell>*>(data), why] {
    auto shell = weak.lock();
    if (!shell || shell->view == nullptr) {
      return;
    }
    if (!shell->view_ends.load_again_after_end(ViewEnds::Clock::now(), why)) {
      spdlog::error("the page's web process keeps ending soon after each load; showing the "
                    "window's own page instead");
      show_view_stopped(*shell, shell->view_ends, write_view_log(*shell));
      return;
    }
    spdlog::info("loading the page again");
    add_page_notice(*shell, json::object{{"kind", "viewReloaded"}});
    load_page(*shell);
  });
}

template <typename T> void free_weak(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<T>*>(data);
}

} // namespace

std::expected<void, std::string> build_main_window(const std::shared_ptr<Shell>& shell) {
  const auto& settings = shell->context.window;
  auto* window = GTK_WINDOW(gtk_application_window_new(shell->application));
  if (window == nullptr) {
    return std::unexpected(std::string("the main window could not be created"));
  }
  gtk_window_set_title(window, settings.title.c_str());
  auto data_folder = app_data_dir(shell->context.identifier);
  const std::optional<std::filesystem::path> folder =
      data_folder ? std::optional(*data_folder) : std::nullopt;
  const WindowSize size = starting_window_size(settings, folder);
  gtk_window_set_default_size(window, size.width, size.height);
  if (folder) {
    keep_window_size(window, *folder);
  }
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_widget_set_name(GTK_WIDGET(window), settings.label.c_str());

  auto* view = make_page_view(shell);
  // The view, or in its place the window's own page when the view cannot be kept running.
  GtkWidget* pages = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(pages), GTK_WIDGET(view), "page");
  gtk_container_add(GTK_CONTAINER(window), pages);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect_data(window, "focus-in-event", G_CALLBACK(on_focus_in),
                        new std::weak_ptr<Shell>(shell), free_weak<Shell>, GConnectFlags{});
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new std::weak_ptr<Shell>(shell), free_weak<Shell>, GConnectFlags{});

  // Ctrl+Q quits, as the tray's quit does; the window's accelerators go before the page's keys.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect_data(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                          if (auto owner = static_cast<std::weak_ptr<Shell>*>(data)->lock()) {
                            quit_shell(owner);
                          }
                        }),
                        new std::weak_ptr<Shell>(shell), free_weak<Shell>, GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(shell->application), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(shell->application, "app.quit", quit_keys);

  shell->window = window;
  shell->view = view;
  install_page_notices(*shell);
  load_page(*shell);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
  return {};
}

void show_main(const std::shared_ptr<Shell>& shell) {
  post_to_gui([shell] {
    if (shell->window == nullptr) {
      return;
    }
    gtk_widget_show(GTK_WIDGET(shell->window));
    gtk_window_deiconify(shell->window);
    gtk_window_present(shell->window);
  });
}

void on_menu_event(const std::shared_ptr<Shell>& shell, std::string_view id) {
  if (id != "check-for-updates") {
    return;
  }
  show_main(shell);
  send_core_event(shell, "app.menu", json::object{{"item", "check-for-updates"}});
}

void quit_shell(const std::shared_ptr<Shell>& shell) {
  post_to_gui([shell] { g_application_quit(G_APPLICATION(shell->application)); });
}

void on_window_focus(const std::shared_ptr<Shell>& shell) {
  auto core = shell->slot.ready();
  if (!core || !shell->hooks.team_pull) {
    return;
  }
  base::spawn_detached(shell->runtime.executor(), shell->hooks.team_pull(std::move(core)));
}

} // namespace lanternix::app
