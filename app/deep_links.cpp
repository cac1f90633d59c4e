#include "app/deep_links.hpp"

#include "app/event_bridge.hpp"
#include "app/main_window.hpp"
#include "app/shell.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spdlog/spdlog.h>

namespace lanternix::app {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view link_prefix = "lanternix://";

bool id_char(char c) {
  return g_ascii_isalnum(c) || c == '-' || c == '_';
}

// The program path as one quoted argument of the entry's Exec key: the quoting rule escapes the
// double quote, backquote, dollar and backslash with a backslash, the value rule then doubles
// every backslash, and a percent sign is doubled so that it is no field code.
std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      quoted += "\\\\\\";
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  return quoted + "\"";
}

} // namespace

std::string desktop_entry(const ShellContext& context, std::string_view program) {
  std::string mime;
  for (const auto& scheme : context.link_schemes) {
    mime += "x-scheme-handler/" + scheme + ";";
  }
  return "[Desktop Entry]\nType=Application\nName=" + context.product_name +
         "\nComment=" + context.description + "\nExec=" + exec_argument(program) +
         " %u\nTerminal=false\nCategories=Development;Database;\nMimeType=" + mime +
         "\nStartupNotify=true\n";
}

std::optional<std::string> normalise_link(std::string_view text) {
  std::string link(base::trim(text));
  if (!g_uri_is_valid(link.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return std::nullopt;
  }
  const auto colon = link.find(':');
  for (std::size_t i = 0; i < colon; ++i) {
    link[i] = static_cast<char>(g_ascii_tolower(link[i]));
  }
  return link;
}

std::optional<std::string> link_route(std::string_view link) {
  if (link.size() <= link_prefix.size() || !link.starts_with(link_prefix)) {
    return std::nullopt;
  }
  auto route = link.substr(link_prefix.size());
  route = route.substr(0, route.find_first_of("?#"));
  return std::string(base::without_trailing_slashes(route));
}

std::string ignored_link_log_text(std::string_view link) {
  constexpr std::size_t shown_limit = 80;
  auto route = link_route(link);
  if (!route) {
    return "(not a link of this program)";
  }
  std::string shown;
  for (char c : route->substr(0, std::min(route->size(), shown_limit))) {
    shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return shown;
}

bool route_accepted(std::string_view route) {
  if (route == "approvals") {
    return true;
  }
  constexpr std::string_view one = "approval/";
  if (!route.starts_with(one)) {
    return false;
  }
  const auto id = route.substr(one.size());
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), id_char);
}

std::optional<std::string> link_in_arguments(std::span<const std::string> arguments,
                                             std::span<const std::string> schemes) {
  if (arguments.size() != 2) {
    return std::nullopt;
  }
  auto link = normalise_link(arguments[1]);
  if (!link) {
    return std::nullopt;
  }
  const auto scheme = link->substr(0, link->find(':'));
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    return std::nullopt;
  }
  return link;
}

void handle_link(const std::shared_ptr<Shell>& shell, std::string_view link) {
  const std::string text(base::trim(link));
  auto route = link_route(text);
  if (!route || !route_accepted(*route)) {
    spdlog::info("link ignored: {}", ignored_link_log_text(text));
    return;
  }
  show_main(shell);
  send_core_event(shell, "link", json::object{{"url", text}});
}

void on_second_instance(const std::shared_ptr<Shell>& shell,
                        std::span<const std::string> arguments) {
  if (auto link = link_in_arguments(arguments, shell->context.link_schemes)) {
    handle_link(shell, *link);
  }
  show_main(shell);
}

void start_links_task(const std::shared_ptr<Shell>& shell, std::vector<std::string> links) {
  asio::co_spawn(
      shell->runtime.executor(),
      [shell, links = std::move(links)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await timer.async_wait(asio::use_awaitable);
        for (const auto& link : links) {
          handle_link(shell, link);
        }
      },
      asio::detached);
}

void register_link_schemes(const Shell& shell) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // A line break would end the Exec line early: such a path is left unregistered.
  if (error || program.string().find_first_of("\r\n") != std::string::npos) {
    return;
  }
  const auto folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
  const auto file = folder / (shell.context.identifier + ".desktop");
  std::filesystem::create_directories(folder, error);
  if (error ||
      !base::write_file_atomic(file, desktop_entry(shell.context, program.string()), 0644)) {
    return;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (info == nullptr) {
    return;
  }
  for (const auto& scheme : shell.context.link_schemes) {
    const auto type = "x-scheme-handler/" + scheme;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), nullptr)) {
      break;
    }
  }
  g_object_unref(info);
}

} // namespace lanternix::app
