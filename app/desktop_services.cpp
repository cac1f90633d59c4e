#include "app/desktop_services.hpp"

#include "app/gui_thread.hpp"
#include "app/shell.hpp"
#include "core/language.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace json = boost::json;

std::vector<DialogFilter> read_dialog_filters(const json::value& filters) {
  std::vector<DialogFilter> read;
  const auto* list = filters.if_array();
  if (list == nullptr) {
    return read;
  }
  for (const auto& element : *list) {
    DialogFilter filter;
    const auto* object = element.if_object();
    if (object != nullptr) {
      if (const auto* name = object->if_contains("name"); name && name->is_string()) {
        filter.name = std::string(name->as_string());
      }
      if (const auto* extensions = object->if_contains("extensions");
          extensions && extensions->is_array()) {
        for (const auto& extension : extensions->as_array()) {
          if (extension.is_string()) {
            filter.extensions.emplace_back(extension.as_string());
          }
        }
      }
    }
    read.push_back(std::move(filter));
  }
  return read;
}

bool is_openable_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) {
    return false;
  }
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) {
    c = static_cast<char>(g_ascii_tolower(c));
  }
  if (scheme == "mailto") {
    return true;
  }
  return (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//");
}

namespace {

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application opens it";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

// Paths come back as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
  char* file = gtk_file_chooser_get_filename(chooser);
  if (file == nullptr) {
    return std::nullopt;
  }
  char* text = g_utf8_make_valid(file, -1);
  std::string path = text;
  g_free(text);
  g_free(file);
  return path;
}

std::optional<std::string> run_file_dialog(const std::shared_ptr<Shell>& shell,
                                           GtkFileChooserAction action,
                                           const std::string* default_name,
                                           std::vector<DialogFilter> filters) {
  return run_on_gui([&]() -> std::optional<std::string> {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, shell->window, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (default_name != nullptr) {
      // Without a folder of its own the dialog opens in the program's working folder, which for
      // a desktop program is wherever it was started from; the person's home is where they look.
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
      gtk_file_chooser_set_current_name(chooser, default_name->c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    for (const auto& filter : filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the filter
    }
    std::optional<std::string> path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      path = chosen_path(chooser);
    }
    g_object_unref(dialog);
    return path;
  });
}

// The file manager's own "show this item"; where the session has none, its folder opens.
std::expected<void, std::string> show_in_file_manager(const std::string& uri,
                                                      const std::string& folder_uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    const char* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  g_clear_error(&error);
  return launch_uri(folder_uri);
}

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return text;
}

} // namespace

std::expected<void, std::string> ShellDesktop::open_url(std::string_view url) {
  if (!is_openable_link(url)) {
    return std::unexpected(
        std::string(core::pick_text("只打开 http、https 和 mailto 地址。",
                                    "Only http, https and mailto addresses are opened.")));
  }
  return launch_uri(std::string(url));
}

std::optional<std::string> ShellDesktop::save_dialog(std::string_view default_name,
                                                     const json::value& filters) {
  auto shell = shell_.lock();
  if (!shell) {
    return std::nullopt;
  }
  const std::string name(default_name);
  auto path =
      run_file_dialog(shell, GTK_FILE_CHOOSER_ACTION_SAVE, &name, read_dialog_filters(filters));
  if (path) {
    shell->save_grants.grant(*path);
  }
  return path;
}

std::optional<std::string> ShellDesktop::open_dialog(const json::value& filters) {
  auto shell = shell_.lock();
  if (!shell) {
    return std::nullopt;
  }
  return run_file_dialog(shell, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
                         read_dialog_filters(filters));
}

std::expected<void, std::string> ShellDesktop::copy_text(std::string_view text) {
  const std::string copied(text);
  try {
    return copy_on_gui(copied);
  } catch (const GuiClosed& closed) {
    return std::unexpected(std::string(closed.what()));
  }
}

std::expected<void, std::string> ShellDesktop::copy_on_gui(const std::string& copied) {
  return run_on_gui([&]() -> std::expected<void, std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
      return std::unexpected(std::string("no clipboard on this display"));
    }
    gtk_clipboard_set_text(clipboard, copied.c_str(), static_cast<gint>(copied.size()));
    gtk_clipboard_store(clipboard);
    return {};
  });
}

std::expected<void, std::string> ShellDesktop::open_path(std::string_view path) {
  return launch_uri(file_uri(std::filesystem::path(path)));
}

std::expected<void, std::string> ShellDesktop::reveal(std::string_view path) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) {
    return std::unexpected(error.message());
  }
  return show_in_file_manager(file_uri(canonical), file_uri(canonical.parent_path()));
}

void ShellDesktop::notify(std::string_view title, std::string_view body) {
  auto shell = shell_.lock();
  if (!shell) {
    return;
  }
  post_to_gui([app_name = shell->context.product_name, title = std::string(title),
               body = std::string(body)] {
    if (!notify_is_initted() && !notify_init(app_name.c_str())) {
      spdlog::warn("notification: {}", "the notification service could not be reached");
      return;
    }
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) {
      spdlog::warn("notification: {}", error ? error->message : "not shown");
      g_clear_error(&error);
    }
    g_object_unref(note);
  });
}

boost::asio::awaitable<json::value> ShellDesktop::update(std::string action) {
  auto shell = shell_.lock();
  if (!shell || !shell->updates) {
    co_return json::value(nullptr);
  }
  co_return co_await shell->updates->action(std::move(action));
}

} // namespace lanternix::app
