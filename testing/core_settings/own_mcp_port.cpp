/*
 * Reserves a port before touching the data folder, then records it in the stored preferences; the
 * first step to fail ends the function with its error text.
 */
#include "testing/core_settings/own_mcp_port.hpp"

#include "base/files.hpp"
#include "core/store/prefs.hpp"
#include "core/store/store.hpp"

namespace lanternix::testing {

std::expected<PortLease, std::string> store_own_mcp_port(const std::filesystem::path& data_dir) {
  auto lease = PortLease::take();
  if (!lease) {
    return std::unexpected(lease.error());
  }
  if (auto made = base::create_private_dir(data_dir); !made) {
    return std::unexpected(made.error());
  }
  auto store = core::Store::open(data_dir);
  if (!store) {
    return std::unexpected(store.error());
  }
  // Loaded first, so that saving changes the port and keeps the other stored preferences.
  core::Prefs prefs = core::load_prefs(*store);
  prefs.mcp_port = lease->port();
  if (auto saved = core::save_prefs(*store, prefs); !saved) {
    return std::unexpected(saved.error().message);
  }
  return lease;
}

} // namespace lanternix::testing
