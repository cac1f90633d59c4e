// The desktop services of the core host: there is no window, so dialogs come back cancelled,
// links and files are not opened, and the updater reports that it has nothing to do. Given a
// save folder, the save dialog answers at once with the proposed file name in that folder, as a
// person would who accepts the name; end-to-end tests read what was written there. Asked to print
// links, a link it would open goes to standard output as the line "open {url}", so that a test can
// play the browser (the account sign-in, for one).
#pragma once

#include "core/desktop.hpp"

#include <filesystem>
#include <optional>

namespace lanternix::testing {

class HostDesktop : public core::Desktop {
public:
  explicit HostDesktop(std::optional<std::filesystem::path> save_dir = std::nullopt,
                       bool print_links = false)
      : save_dir_(std::move(save_dir)), print_links_(print_links) {}

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::optional<std::string> save_dialog(std::string_view default_name,
                                         const boost::json::value& filters) override;
  std::optional<std::string> open_dialog(const boost::json::value& filters) override;
  std::expected<void, std::string> copy_text(std::string_view text) override;
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> reveal(std::string_view path) override;
  void notify(std::string_view title, std::string_view body) override;
  boost::asio::awaitable<boost::json::value> update(std::string action) override;
  std::string platform() const override;

private:
  std::optional<std::filesystem::path> save_dir_;
  bool print_links_;
};

// Where the save dialog puts a proposed name: only its last path element counts, so a name
// cannot leave the folder; an empty one, "." and ".." become "export".
std::filesystem::path save_path_in(const std::filesystem::path& dir, std::string_view name);

} // namespace lanternix::testing
