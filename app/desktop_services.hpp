// The shell's `Desktop`: what the core asks of the desktop. Links and files open with the
// desktop's default applications, the dialogs and the clipboard run on the GUI thread while the
// caller waits, "reveal" asks the file manager to show the item, notifications go to the
// desktop's notification service, and the update action goes to the updater state.
//
// Only http, https and mailto addresses are opened as links. Every path a save dialog gives
// back is recorded as a place the page may have a file written to.
#pragma once

#include "core/desktop.hpp"

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::app {

struct Shell;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions; // without the dot
};

// The page's filter list, read leniently: every array element gives one filter ("name" when it
// is text, else ""; the text members of "extensions"); anything but an array gives none.
std::vector<DialogFilter> read_dialog_filters(const boost::json::value& filters);

// http, https or mailto (the scheme in any case), with something after the colon.
bool is_openable_link(std::string_view url);

class ShellDesktop : public core::Desktop {
public:
  // Holds the shell weakly: the shell holds the core, which holds this.
  explicit ShellDesktop(const std::shared_ptr<Shell>& shell) : shell_(shell) {}

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::optional<std::string> save_dialog(std::string_view default_name,
                                         const boost::json::value& filters) override;
  std::optional<std::string> open_dialog(const boost::json::value& filters) override;
  std::expected<void, std::string> copy_text(std::string_view text) override;
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> reveal(std::string_view path) override;
  void notify(std::string_view title, std::string_view body) override;
  boost::asio::awaitable<boost::json::value> update(std::string action) override;
  std::string platform() const override { return "linux"; }

private:
  std::expected<void, std::string> copy_on_gui(const std::string& copied);

  std::weak_ptr<Shell> shell_;
};

} // namespace lanternix::app
