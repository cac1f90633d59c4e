/*
 * Answers the core's desktop requests without a window. Requests that cannot be met fail with one
 * shared error text, open dialogs count as cancelled, and notifications are dropped. Two
 * constructor settings change this: the link switch read by open_url, and the folder read by
 * save_dialog, which leaves the file name to save_path_in.
 */
#include "testing/core_host/host_desktop.hpp"

#include <boost/json/object.hpp>
#include <iostream>
#include <mutex>

namespace lanternix::testing {

namespace {

std::unexpected<std::string> no_desktop() {
  return std::unexpected(std::string("the core host has no desktop"));
}

} // namespace

std::expected<void, std::string> HostDesktop::open_url(std::string_view url) {
  if (!print_links_) {
    return no_desktop();
  }
  // One lock for all instances, so links opened on different worker threads come out as whole
  // lines; std::endl flushes, because a test reading a pipe waits for the line.
  static std::mutex printing;
  std::lock_guard lock(printing);
  std::cout << "open " << url << std::endl;
  return {};
}

std::filesystem::path save_path_in(const std::filesystem::path& dir, std::string_view name) {
  // "../../etc/passwd" gives "passwd"; "dir/" has an empty last element and so gives "export".
  std::filesystem::path file = std::filesystem::path(name).filename();
  if (file.empty() || file == "." || file == "..") {
    file = "export";
  }
  return dir / file;
}

std::optional<std::string> HostDesktop::save_dialog(std::string_view default_name,
                                                    const boost::json::value&) {
  if (!save_dir_) {
    return std::nullopt;
  }
  return save_path_in(*save_dir_, default_name).string();
}

std::optional<std::string> HostDesktop::open_dialog(const boost::json::value&) {
  return std::nullopt;
}

std::expected<void, std::string> HostDesktop::copy_text(std::string_view) {
  return no_desktop();
}

std::expected<void, std::string> HostDesktop::open_path(std::string_view) {
  return no_desktop();
}

std::expected<void, std::string> HostDesktop::reveal(std::string_view) {
  return no_desktop();
}

void HostDesktop::notify(std::string_view, std::string_view) {}

boost::asio::awaitable<boost::json::value> HostDesktop::update(std::string) {
  co_return boost::json::object{{"state", "idle"}, {"installable", false}};
}

std::string HostDesktop::platform() const {
  return "linux";
}

} // namespace lanternix::testing
