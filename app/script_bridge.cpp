#include "app/script_bridge.hpp"

#include "app/gui_thread.hpp"
#include "app/page_notices.hpp"
#include "app/rpc_command.hpp"
#include "app/shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace json = boost::json;

namespace {

constexpr const char* handler_name = "lanternix";

// The script context a reply's value is made in; GUI thread only.
//
// WebKit reads every message into one script context of its own, releases it after some idle
// seconds and makes a new one at the next message, and expects a reply's value to be made in
// the context live at the moment of the reply. Its release of that context must stay the last
// one: the last release tears down the context's JavaScript machine. So no reply keeps a context
// while its request runs; the bridge remembers the latest context it saw without holding it, and
// when WebKit has let that one go before the reply (the page stayed idle, or its web process
// ended), makes the value in a context of its own, made once and kept to the process's end.
class ReplyContexts {
public:
  void saw(JSCContext* context) { g_weak_ref_set(&latest_, context); }

  // A reference the caller releases once its value is made.
  JSCContext* take() {
    if (auto* live = g_weak_ref_get(&latest_)) {
      return JSC_CONTEXT(live);
    }
    if (own_ == nullptr) {
      own_ = jsc_context_new();
    }
    return JSC_CONTEXT(g_object_ref(own_));
  }

private:
  GWeakRef latest_{};
  JSCContext* own_ = nullptr;
};

ReplyContexts& reply_contexts() {
  static auto* contexts = new ReplyContexts(); // lives to the process's end, as the view does
  return *contexts;
}

// A reply kept until the request ends on the runtime; answered on the GUI thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;

  explicit PendingReply(WebKitScriptMessageReply* message_reply)
      : reply(webkit_script_message_reply_ref(message_reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Only the GUI thread may release the reply. Released elsewhere (the request's last reference
  // went on a runtime worker), it is handed to the GUI thread; once its loop has ended it is kept
  // to the process's end.
  ~PendingReply() {
    if (on_gui_thread()) {
      webkit_script_message_reply_unref(reply);
      return;
    }
    post_to_gui([held = reply] { webkit_script_message_reply_unref(held); });
  }

  void answer(const CommandReply& outcome) {
    if (!outcome) {
      webkit_script_message_reply_return_error_message(reply, outcome.error().c_str());
      return;
    }
    JSCContext* context = reply_contexts().take();
    JSCValue* value = jsc_value_new_string(context, outcome->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_object_unref(context);
  }
};

json::value message_json(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) {
    return nullptr;
  }
  boost::system::error_code error;
  auto parsed = json::parse(text, error);
  g_free(text);
  return error ? json::value(nullptr) : parsed;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto shell = static_cast<std::weak_ptr<Shell>*>(data)->lock();
  if (!shell) {
    return FALSE;
  }
  const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  if (uri == nullptr || !is_page_address(uri)) {
    spdlog::warn("request refused from {}", uri ? uri : "an unknown page");
    webkit_script_message_reply_return_error_message(
        reply, "requests are answered only for the app's own page");
    return TRUE;
  }
  // A request means the page's scripts run: the notices its start was given have been read.
  page_notices_read(*shell);
  auto message = message_json(value);
  const auto* object = message.if_object();
  const auto* cmd = object ? object->if_contains("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string() || cmd->as_string() != "rpc") {
    const auto name = cmd && cmd->is_string() ? std::string(cmd->as_string()) : std::string();
    webkit_script_message_reply_return_error_message(
        reply, fmt::format("command {} not found", name).c_str());
    return TRUE;
  }
  const auto* args = object->if_contains("args");
  reply_contexts().saw(jsc_value_get_context(value));
  auto pending = std::make_shared<PendingReply>(reply);
  // A strand of its own for each call: the runtime runs on many threads, and the core's races of
  // a wait against its deadline need their branches to take turns.
  boost::asio::co_spawn(
      boost::asio::make_strand(shell->runtime.executor()),
      rpc_command(shell, args ? *args : json::value(nullptr)),
      [pending = std::move(pending)](std::exception_ptr thrown, CommandReply outcome) mutable {
        if (thrown) {
          outcome = std::unexpected(std::string("the request failed inside the shell"));
        }
        // The reference moves to the GUI thread, which answers and releases it there.
        post_to_gui(
            [held = std::move(pending), outcome = std::move(outcome)] { held->answer(outcome); });
      });
  return TRUE;
}

} // namespace

void install_script_bridge(const std::shared_ptr<Shell>& shell, WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name,
                                                                         nullptr);
  g_signal_connect_data(
      content, "script-message-with-reply-received::lanternix", G_CALLBACK(on_message),
      new std::weak_ptr<Shell>(shell),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Shell>*>(data); },
      GConnectFlags{});
}

} // namespace lanternix::app
