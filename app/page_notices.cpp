#include "app/page_notices.hpp"

#include "app/event_bridge.hpp"
#include "app/shell.hpp"

#include <algorithm>
#include <boost/json/array.hpp>

namespace lanternix::app {

namespace json = boost::json;

namespace {

std::string notices_script(const std::vector<json::object>& notices) {
  return "window.__lanxShellNotices = " +
         script_literal(json::array(notices.begin(), notices.end())) + ";";
}

} // namespace

void install_page_notices(Shell& shell) {
  if (shell.view == nullptr) {
    return;
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.view);
  if (shell.notice_script != nullptr) {
    webkit_user_content_manager_remove_script(content, shell.notice_script);
    webkit_user_script_unref(shell.notice_script);
    shell.notice_script = nullptr;
  }
  if (shell.page_notices.empty()) {
    return;
  }
  shell.notice_script = webkit_user_script_new(
      notices_script(shell.page_notices).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shell.notice_script);
}

void add_page_notice(Shell& shell, json::object notice) {
  // A view that ends again before its page started says it once.
  if (std::ranges::find(shell.page_notices, notice) != shell.page_notices.end()) {
    return;
  }
  shell.page_notices.push_back(std::move(notice));
  install_page_notices(shell);
}

void page_notices_read(Shell& shell) {
  if (shell.page_notices.empty()) {
    return;
  }
  shell.page_notices.clear();
  install_page_notices(shell);
}

} // namespace lanternix::app
