// lanternix-probe: the program with a test driver on standard input, for the window tests only;
// never shipped. Each input line is one JSON command {"do": ..., "id": n}; each answer is one
// line "@probe n {json}" on standard output. The driver acts as a person would: through the
// page's own request bridge, the window and the tray menu.
//
//   {"do": "loaded"}                      → {"loaded": bool}
//   {"do": "rpc", "request": {...}}       → what the page's call gave: {"ok": value} or
//                                           {"error": text}
//   {"do": "size"}                        → {"width", "height", "visible"}
//   {"do": "resize", "width", "height"}   → at once; the window then settles on its own
//   {"do": "close"} / {"do": "open"}      → the close button / the tray's open item, then the size
//   {"do": "tray"}                        → the tray labels and whether the MCP line is enabled
//   {"do": "events"}                      → the "core" events the page received, in order
//   {"do": "navigate", "url"}             → at once; the page then tries to go there
//   {"do": "uri"}                         → the page's address
//   {"do": "file-dialog", "cancel"?}      → {"open": false}, or the open file dialog's
//                                           {"open": true, "folder", "name"} ("folder" is empty
//                                           until it has loaded); with "cancel" true it is then
//                                           closed with Cancel
//   {"do": "capture", "media": {...}}     → what getUserMedia answered for those constraints,
//                                           with WebKit's stand-in microphone and camera in
//                                           place of devices: "granted", the error's name, or
//                                           "no media devices"
//   {"do": "quit"}                        → the tray's quit item
//   {"do": "ctrl-q"}                      → the window gets Ctrl+Q
//   {"do": "notices"}                     → the shell's notices the page was given at its start
//   {"do": "texts", "selector"}           → the text of each element the CSS selector finds
//   {"do": "click", "selector", "text"?}  → {"clicked": bool}: the first enabled element the CSS
//                                           selector finds (whose text holds "text" when given)
//                                           gets a click, as from the pointer
//   {"do": "stopped"}                     → {"shown": bool, "texts": [...]}: whether the window
//                                           shows its own page in place of the view, and the
//                                           texts of that page's labels
//   {"do": "crash", "how"}                → no answer: the GUI thread reads through a null
//                                           pointer ("null", as a fault in the shell would) or
//                                           ends in GLib's fatal error ("g_error")
#include "app/application.hpp"
#include "app/tray.hpp"
#include "app/view_ends.hpp"
#include "base/json_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace {

namespace json = boost::json;
using lanternix::app::Shell;

// Records every event the shell hands to the page, then passes it to the page's own listener.
constexpr const char* recorder_script = R"JS(
window.__lanxProbeEvents = [];
(() => {
  let page = null;
  Object.defineProperty(window, "__lanxShellEvent", {
    configurable: true,
    get() {
      return (name, payload) => {
        window.__lanxProbeEvents.push({ name, payload });
        if (page) page(name, payload);
      };
    },
    set(listener) { page = listener; },
  });
})();
)JS";

std::shared_ptr<Shell> probe_shell;
bool page_loaded = false;

// Answers carry the number of the command they answer, so that a driver that gave up waiting
// for one can tell its late answer from the next.
void answer(std::uint64_t id, const json::value& value) {
  std::printf("@probe %llu %s\n", static_cast<unsigned long long>(id),
              lanternix::base::to_json_text(value).c_str());
  std::fflush(stdout);
}

json::value window_size() {
  int width = 0;
  int height = 0;
  gtk_window_get_size(probe_shell->window, &width, &height);
  return json::object{{"width", width},
                      {"height", height},
                      {"visible", gtk_widget_get_visible(GTK_WIDGET(probe_shell->window)) != 0}};
}

void answer_later(std::uint64_t id, unsigned milliseconds, std::function<json::value()> make) {
  using Later = std::function<void()>;
  auto* owned = new Later([id, make = std::move(make)] { answer(id, make()); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, milliseconds,
      [](gpointer data) -> gboolean {
        (*static_cast<Later*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<Later*>(data); });
}

void run_script(std::uint64_t id, const std::string& body, const json::value& argument) {
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "argument", "s",
                        lanternix::base::to_json_text(argument).c_str());
  webkit_web_view_call_async_javascript_function(
      probe_shell->view, body.c_str(), -1, g_variant_dict_end(&arguments), nullptr, nullptr,
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        const std::uint64_t answered = GPOINTER_TO_SIZE(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          answer(answered, json::object{{"script_error", error ? error->message : "failed"}});
          g_clear_error(&error);
          return;
        }
        char* text = jsc_value_to_json(value, 0);
        boost::system::error_code parse_error;
        auto parsed = json::parse(text ? text : "null", parse_error);
        g_free(text);
        g_object_unref(value);
        answer(answered, parse_error ? json::value(nullptr) : parsed);
      },
      GSIZE_TO_POINTER(id));
}

// Looks at the open file dialog as a person would and, when asked, closes it with Cancel.
json::value file_dialog(bool cancel) {
  json::value found = json::object{{"open", false}};
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at != nullptr; at = at->next) {
    auto* window = GTK_WIDGET(at->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || !gtk_widget_get_visible(window)) {
      continue;
    }
    auto* chooser = GTK_FILE_CHOOSER(window);
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    char* name = gtk_file_chooser_get_current_name(chooser);
    found =
        json::object{{"open", true}, {"folder", folder ? folder : ""}, {"name", name ? name : ""}};
    g_free(folder);
    g_free(name);
    if (cancel) {
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    }
    break;
  }
  g_list_free(windows);
  return found;
}

constexpr const char* rpc_script = R"JS(
try {
  const reply = await window.webkit.messageHandlers.lanternix.postMessage(
      { cmd: "rpc", args: JSON.parse(argument) });
  return { ok: JSON.parse(reply) };
} catch (error) {
  return { error: String(error instanceof Error ? error.message : error) };
}
)JS";

constexpr const char* capture_script = R"JS(
if (!navigator.mediaDevices) return "no media devices";
try {
  const stream = await navigator.mediaDevices.getUserMedia(JSON.parse(argument));
  stream.getTracks().forEach((track) => track.stop());
  return "granted";
} catch (error) {
  return error.name;
}
)JS";

constexpr const char* texts_script = R"JS(
return [...document.querySelectorAll(JSON.parse(argument))].map((element) => element.textContent);
)JS";

constexpr const char* click_script = R"JS(
const { selector, text } = JSON.parse(argument);
const target = [...document.querySelectorAll(selector)].find(
    (element) => !element.disabled && (text === undefined || element.textContent.includes(text)));
if (!target) return { clicked: false };
for (const type of ["mousedown", "mouseup"]) {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, view: window }));
}
target.click();
return { clicked: true };
)JS";

// A read through a null pointer the compiler cannot see coming, left to fault in the processor
// in a sanitized build too.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void crash_on_purpose() {
  static int* volatile nowhere = nullptr;
  std::printf("%d\n", *nowhere);
}

// GLib's end of the program when a library meets what it cannot go on from.
[[gnu::noinline]] void fail_on_purpose() {
  g_error("the driver was told to fail");
}

// The window's own page, when it shows one in place of the view.
json::value stopped_page() {
  auto* stack = GTK_STACK(gtk_bin_get_child(GTK_BIN(probe_shell->window)));
  GtkWidget* page = gtk_stack_get_child_by_name(stack, lanternix::app::view_stopped_name);
  json::array texts;
  if (page != nullptr) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(page));
    for (GList* at = children; at != nullptr; at = at->next) {
      if (GTK_IS_LABEL(at->data)) {
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(at->data)));
      }
    }
    g_list_free(children);
  }
  return json::object{{"shown", page != nullptr && gtk_stack_get_visible_child(stack) == page},
                      {"texts", std::move(texts)}};
}

// Ctrl+Q as the keyboard sends it to the window.
void press_ctrl_q() {
  GdkDisplay* display = gdk_display_get_default();
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(probe_shell->window))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = GDK_KEY_q;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys,
                                        &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void run_command(std::uint64_t id, const json::object& command) {
  const auto* action = command.if_contains("do");
  const std::string name = action && action->is_string() ? std::string(action->as_string()) : "";
  auto& tray = *probe_shell->tray;
  if (name == "loaded") {
    answer(id, json::object{{"loaded", page_loaded}});
  } else if (name == "rpc") {
    run_script(id, rpc_script, command.contains("request") ? command.at("request") : nullptr);
  } else if (name == "size") {
    answer(id, window_size());
  } else if (name == "resize") {
    gtk_window_resize(probe_shell->window, static_cast<int>(command.at("width").to_number<int>()),
                      static_cast<int>(command.at("height").to_number<int>()));
    answer(id, json::object{{"resizing", true}});
  } else if (name == "close") {
    gtk_window_close(probe_shell->window);
    answer_later(id, 300, window_size);
  } else if (name == "open") {
    gtk_menu_item_activate(GTK_MENU_ITEM(tray.open));
    answer_later(id, 300, window_size);
  } else if (name == "tray") {
    auto label = [](GtkWidget* item) {
      return json::value(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
    };
    answer(id, json::object{{"open", label(tray.open)},
                            {"check", label(tray.check)},
                            {"mcp", label(tray.mcp)},
                            {"mcpEnabled", gtk_widget_get_sensitive(tray.mcp) != 0},
                            {"quit", label(tray.quit)}});
  } else if (name == "events") {
    run_script(id, "return window.__lanxProbeEvents;", nullptr);
  } else if (name == "navigate") {
    // Fire and forget: the page that runs the script goes away (or stays) with the navigation.
    const auto script = "location.href = " + lanternix::base::to_json_text(command.at("url")) + ";";
    webkit_web_view_evaluate_javascript(probe_shell->view, script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    answer(id, json::object{{"navigating", true}});
  } else if (name == "uri") {
    const char* uri = webkit_web_view_get_uri(probe_shell->view);
    answer(id, json::object{{"uri", uri ? uri : ""}});
  } else if (name == "file-dialog") {
    const auto* cancel = command.if_contains("cancel");
    answer(id, file_dialog(cancel != nullptr && cancel->is_bool() && cancel->as_bool()));
  } else if (name == "capture") {
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(probe_shell->view),
                                                    TRUE);
    run_script(id, capture_script, command.contains("media") ? command.at("media") : nullptr);
  } else if (name == "quit") {
    answer(id, json::object{{"quitting", true}});
    gtk_menu_item_activate(GTK_MENU_ITEM(tray.quit));
  } else if (name == "ctrl-q") {
    answer(id, json::object{{"pressed", true}});
    press_ctrl_q();
  } else if (name == "notices") {
    run_script(id, "return window.__lanxShellNotices ?? null;", nullptr);
  } else if (name == "texts") {
    run_script(id, texts_script, command.contains("selector") ? command.at("selector") : nullptr);
  } else if (name == "click") {
    run_script(id, click_script, command);
  } else if (name == "stopped") {
    answer(id, stopped_page());
  } else if (name == "crash") {
    if (command.contains("how") && command.at("how") == "g_error") {
      fail_on_purpose();
    }
    crash_on_purpose();
  } else {
    answer(id, json::object{{"unknown", name}});
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const auto status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_free(line);
    return status == G_IO_STATUS_AGAIN ? TRUE : FALSE;
  }
  boost::system::error_code error;
  auto command = json::parse(line, error);
  g_free(line);
  const auto* object = error ? nullptr : command.if_object();
  const auto* id = object ? object->if_contains("id") : nullptr;
  if (id == nullptr || !(id->is_uint64() || id->is_int64())) {
    answer(0, json::object{{"unknown", "not a JSON object with an id"}});
  } else {
    run_command(id->to_number<std::uint64_t>(), *object);
  }
  return TRUE;
}

void attach(const std::shared_ptr<Shell>& shell) {
  probe_shell = shell;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell->view);
  WebKitUserScript* script =
      webkit_user_script_new(recorder_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The page started loading before the recorder existed; load it again with it.
  webkit_web_view_reload(shell->view);
  g_signal_connect(shell->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       page_loaded = true;
                     }
                   }),
                   nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
}

} // namespace

int main(int argc, char** argv) {
  return lanternix::app::run_program(argc, argv, {.hooks = {}, .after_setup = attach});
}
