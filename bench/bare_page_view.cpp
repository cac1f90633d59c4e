// bare_page_view: the built page in a web view and nothing else, for window_start_bench to time
// the window's start against. The page comes from the same table compiled into the program and
// under the same origin, in a window of the main window's default size, but with no core, shell,
// tray or request bridge: its own in-page back end (`?mock`) answers its requests.
#include "app/asset_table.hpp"
#include "app/shell_context.hpp"

#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace {

using namespace lanternix::app;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = find_asset(embedded_assets, path.empty() ? "/index.html" : path);
  auto bytes = asset ? asset_bytes(*asset) : std::nullopt;
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* held = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
  g_bytes_unref(held);
  webkit_uri_scheme_request_finish(request, stream, size,
                                   std::string(content_type_for(path)).c_str());
  g_object_unref(stream);
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(page_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);

  const WindowSettings size;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           (page_origin() + "/" + size.page + "?mock").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
