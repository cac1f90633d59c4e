#include "app/shell_context.hpp"

#include "base/app_id.hpp"
#include "core/app_handlers.hpp"

#include <fmt/format.h>

namespace lanternix::app {

std::string page_origin() {
  return fmt::format("{}://{}", page_scheme, page_host);
}

ShellContext make_shell_context(const AssetTable& assets) {
  ShellContext context;
  context.product_name = "Lanternix";
  context.version = std::string(core::program_version());
  context.identifier = std::string(base::app_identifier);
  context.description = "Lanternix — a database client with an Agent beside every query box.";
  context.window.title = context.product_name;
  context.policy = {
      {"base-uri", "'self'"},
      {"connect-src", "'self' ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
  context.link_schemes = {"lanternix"};
  context.assets = &assets;
  return context;
}

bool is_page_address(std::string_view uri) {
  const auto origin = page_origin();
  if (!uri.starts_with(origin)) {
    return false;
  }
  const auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string page_policy(const ShellContext& context, const EmbeddedAsset& page) {
  std::string policy;
  for (const auto& [name, sources] : context.policy) {
    if (!policy.empty()) {
      policy += "; ";
    }
    policy += name + " " + sources;
    if (name == "script-src") {
      for (auto hash : context.assets->script_hashes) {
        policy += " " + std::string(hash);
      }
      for (auto hash : page.inline_hashes) {
        policy += " " + std::string(hash);
      }
    }
  }
  return policy;
}

} // namespace lanternix::app
