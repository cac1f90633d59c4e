#include "app/page_protocol.hpp"

#include "app/asset_table.hpp"
#include "app/script_bridge.hpp"
#include "app/shell.hpp"

#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace {

void finish(WebKitURISchemeRequest* request, std::string body, std::string_view type, int status,
            const std::string* policy) {
  auto* owned = new std::string(std::move(body));
  const auto size = owned->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (policy != nullptr) {
    soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& shell = *static_cast<const Shell*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool own_host = uri != nullptr && g_uri_get_host(uri) != nullptr &&
                        std::string_view(g_uri_get_host(uri)) == page_host;
  if (uri != nullptr) {
    g_uri_unref(uri);
  }
  const auto* asset = own_host ? find_asset(*shell.context.assets, path) : nullptr;
  auto bytes = asset ? asset_bytes(*asset) : std::nullopt;
  if (!bytes) {
    spdlog::info("page file not found: {}", path);
    finish(request, "not found", "text/plain", 404, nullptr);
    return;
  }
  const auto type = content_type_for(path);
  if (type == "text/html") {
    const auto policy = page_policy(shell.context, *asset);
    finish(request, std::move(*bytes), type, 200, &policy);
  } else {
    finish(request, std::move(*bytes), type, 200, nullptr);
  }
}

// True while the view shows the page's own origin.
bool shows_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin = std::string(page_scheme) + "://" + std::string(page_host) + "/";
  return uri != nullptr && std::string_view(uri).starts_with(origin);
}

// Dictation records in the page, so the page's own origin may use the microphone; cameras and
// screens are refused. Other kinds of permission keep WebKit's own answer.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    return FALSE;
  }
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                               !webkit_user_media_permission_is_for_video_device(media) &&
                               !webkit_user_media_permission_is_for_display_device(media);
  if (microphone_only && shows_own_page(view)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

} // namespace

WebKitWebView* make_page_view(const std::shared_ptr<Shell>& shell) {
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(page_scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The shell outlives the view: it is released only after the main loop has ended.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, shell.get(), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_script_bridge(shell, content);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  return view;
}

} // namespace lanternix::app
