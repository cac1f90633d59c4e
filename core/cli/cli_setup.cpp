#include "core/cli/cli_setup.hpp"

#include "base/async/blocking.hpp"
#include "base/files.hpp"
#include "core/cli/cli_paths.hpp"
#include "core/cli/tools_status.hpp"
#include "core/core.hpp"
#include "core/export/file.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/tokens.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

RpcError not_on_path() {
  return bilingual_error("bad_request", "把 lanx 所在目录加到 PATH，或在 ~/.local/bin 里放一个链接",
                         "Add lanx's folder to PATH, or link it into ~/.local/bin");
}

bool same_folder(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
      if (!part.empty() && part != "/" && part != ".") {
        out.push_back(part.string());
      }
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

bool search_path_holds(const fs::path& folder) {
  const auto folders = search_path_folders();
  return std::ranges::any_of(folders, [&](const fs::path& each) { return same_folder(each, folder); });
}

bool other_workspace_holds(const json::object& profiles, const std::string& key,
                           std::string_view workspace_id) {
  const auto* profile = profiles.if_contains(key);
  if (profile == nullptr) {
    return false;
  }
  const auto* object = profile->if_object();
  const auto* id = object ? object->if_contains("workspaceId") : nullptr;
  return id == nullptr || !id->is_string() || id->get_string() != workspace_id;
}

Rpc<json::object> status_now(Core& core, const RequestScope& scope) {
  return tools_status(core, scope);
}

} // namespace

std::string profile_slug(std::string_view name) {
  std::string slug;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_isalnum(c)) {
      const UChar32 lowered = u_tolower(c);
      char encoded[4];
      std::int32_t size = 0;
      UBool failed = false;
      U8_APPEND(reinterpret_cast<std::uint8_t*>(encoded), size, 4, lowered, failed);
      if (!failed) {
        slug.append(encoded, static_cast<std::size_t>(size));
      }
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.front() == '-') {
    slug.erase(slug.begin());
  }
  while (!slug.empty() && slug.back() == '-') {
    slug.pop_back();
  }
  return slug.empty() ? std::string("team") : slug;
}

std::string profile_key(const json::object& profiles, std::string_view workspace_id,
                        std::string_view display_name) {
  for (const auto& member : profiles) {
    const auto* object = member.value().if_object();
    const auto* id = object ? object->if_contains("workspaceId") : nullptr;
    if (id && id->is_string() && id->get_string() == workspace_id) {
      return std::string(member.key());
    }
  }
  const std::string base =
      is_personal_id(workspace_id) ? std::string("personal") : profile_slug(display_name);
  std::string key = base;
  for (int number = 2; other_workspace_holds(profiles, key, workspace_id); ++number) {
    key = fmt::format("{}-{}", base, number);
  }
  return key;
}

Rpc<json::object> install_cli(Core& core, const RequestScope& scope) {
  const auto companion = companion_cli_path();
  if (!companion) {
    return std::unexpected(bilingual_error("bad_request", "这个安装包里没有 lanx",
                                           "This build doesn't include lanx"));
  }
  if (cli_on_path()) {
    return status_now(core, scope);
  }
  const auto home = home_dir();
  if (!home) {
    return std::unexpected(not_on_path());
  }
  const fs::path target = *home / ".local" / "bin";
  if (!search_path_holds(target)) {
    return std::unexpected(not_on_path());
  }
  std::error_code error;
  fs::create_directories(target, error);
  if (error) {
    return std::unexpected(rpc_error("internal", error.message()));
  }
  fs::remove(target / "lanx", error);
  fs::create_symlink(*companion, target / "lanx", error);
  if (error) {
    return std::unexpected(rpc_error("internal", error.message()));
  }
  return status_now(core, scope);
}

json::object uninstall_cli(Core& core, const RequestScope& scope) {
  if (const auto linked = cli_on_path()) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(*linked, error))) {
      fs::remove(*linked, error);
    }
  }
  return tools_status(core, scope);
}

asio::awaitable<Rpc<json::object>> setup_cli(std::shared_ptr<Core> core, RequestScope scope) {
  bool enabled = true;
  {
    std::shared_lock lock(core->prefs_mutex);
    enabled = core->prefs.mcp_enabled;
  }
  if (!enabled) {
    Prefs copy;
    {
      std::unique_lock lock(core->prefs_mutex);
      core->prefs.mcp_enabled = true;
      copy = core->prefs;
    }
    if (auto saved = save_prefs(core->store, copy); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    co_await configure_mcp(core);
  }
  const json::value token_params = json::object{
      {"name", "lanx CLI"}, {"kind", "cli"}, {"readOnly", false}, {"autoApproveWrites", false}};
  auto created = create_token(*core, scope, token_params);
  if (!created) {
    co_return std::unexpected(std::move(created.error()));
  }
  const std::string token(created->at("token").as_string());
  auto job = [core, scope, token]() -> Rpc<json::object> {
    const auto path = cli_config_path();
    if (!path) {
      return std::unexpected(rpc_error("bad_request", "no config directory"));
    }
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) {
      return std::unexpected(rpc_error("internal", error.message()));
    }
    std::string workspace_id;
    std::string name;
    std::string url;
    {
      auto workspace = current_workspace(*core, scope);
      workspace_id = workspace->id;
      name = workspace_display_name(*workspace);
      url = mcp_urls(*core, *workspace);
    }
    json::value file = json::object();
    if (auto text = base::read_file(*path)) {
      boost::system::error_code parse_error;
      json::value parsed = json::parse(*text, parse_error);
      if (!parse_error && parsed.is_object()) {
        file = std::move(parsed);
      }
    }
    auto& top = file.get_object();
    if (!top["profiles"].is_object()) {
      top["profiles"] = json::object();
    }
    auto& profiles = top["profiles"].get_object();
    const std::string key = profile_key(profiles, workspace_id, name);
    json::object profile{
        {"name", name}, {"workspaceId", workspace_id}, {"url", url}, {"token", token}};
    profiles[key] = std::move(profile);
    top["space"] = key;
    top["url"] = url;
    top["token"] = token;
    std::string text;
    append_pretty_json(text, file, 0);
    text += '\n';
    if (auto written = base::write_file_atomic(*path, text, 0600); !written) {
      return std::unexpected(rpc_error("internal", written.error()));
    }
    return tools_status(*core, scope);
  };
  auto done = co_await base::run_blocking(std::move(job));
  if (!done) {
    co_return std::unexpected(rpc_error("internal", done.error()));
  }
  co_return std::move(*done);
}

} // namespace lanternix::core
