/*
 * Links the companion executable into a folder of the search path, writes the current workspace's
 * address and token to lanx.json, and keeps the addresses there in step with the MCP server's
 * port. Installing tries the user's own folder first and the system's folder last, and looks at
 * the search path before each link, since a link elsewhere wouldn't be found. Set-up runs in a
 * fixed order: server on, token created, then the file merged and written on the blocking pool. At
 * boot a hook is set that later moves the port in saved addresses, in the same file that set-up
 * writes.
 */
#include "core/cli/cli_setup.hpp"

#include "base/async/blocking.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "core/background.hpp"
#include "core/cli/cli_paths.hpp"
#include "core/cli/tools_status.hpp"
#include "core/core.hpp"
#include "core/export/file.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/tokens.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Always with the program's own path, so the user can link or add it by hand.
RpcError not_on_path(const fs::path& companion) {
  return bilingual_error("bad_request",
                         "把 lanx 所在目录加到 PATH，或在 ~/.local/bin 里放一个链接：lanx 在 {}",
                         "Add lanx's folder to PATH, or link it into ~/.local/bin: lanx is at {}",
                         {companion.string()});
}

// Replaces whatever {folder}/lanx is by a link to the companion.
std::error_code link_into(const fs::path& folder, const fs::path& companion) {
  std::error_code error;
  fs::remove(folder / "lanx", error);
  error.clear();
  fs::create_symlink(companion, folder / "lanx", error);
  return error;
}

// The program that asks for the administrator's password on the desktop; replaceable in tests.
std::string admin_prompt_program() {
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    if (const char* named = std::getenv("LANTERNIX_ADMIN_PROMPT"); named && *named) {
      return named;
    }
  }
  return "pkexec";
}

// The link in the system's program folder: directly where this account may write there, else
// through the administrator's password (one prompt; the command is fixed, the paths are
// arguments of its own, no shell reads them).
bool link_into_system_bin(const fs::path& folder, const fs::path& companion) {
  const std::error_code direct = link_into(folder, companion);
  if (!direct) {
    return true;
  }
  // Only missing rights or a read-only file system lead to the password prompt; after another
  // failure, such as a missing folder, a password wouldn't help.
  if (direct != std::errc::permission_denied && direct != std::errc::operation_not_permitted &&
      direct != std::errc::read_only_file_system) {
    return false;
  }
  base::Command command;
  command.program = admin_prompt_program();
  // -f replaces an existing entry, -n keeps ln from following an existing link into a folder, and
  // -- ends the options, so a path is never read as one.
  command.args = {"/bin/ln", "-sfn", "--", companion.string(), (folder / "lanx").string()};
  command.environment = base::inherited_environment();
  command.out = base::Stdio::null;
  auto child = base::ChildProcess::spawn(command);
  return child && child->wait().success() && fs::is_symlink(fs::symlink_status(folder / "lanx"));
}

// Compares the names along the path as text, so "/home/u/.local/bin/" and "/home/u//.local/./bin"
// are the same folder. Links and ".." are not resolved. The root is left out of the parts, so
// is_absolute has to tell "/a/b" from "a/b".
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
  return std::ranges::any_of(folders,
                             [&](const fs::path& each) { return same_folder(each, folder); });
}

bool other_workspace_holds(const json::object& profiles, const std::string& key,
                           std::string_view workspace_id) {
  const auto* profile = profiles.if_contains(key);
  if (profile == nullptr) {
    return false;
  }
  const auto* object = profile->if_object();
  const auto* id = object ? object->if_contains("workspaceId") : nullptr;
  // An entry that isn't an object, or has no text id, counts as another's, so it is not
  // overwritten.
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
    // U8_NEXT moves `at` past one whole character; malformed bytes give a negative value and are
    // treated like punctuation.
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
  // "Data Team (EU)" is "data-team-eu-" at this point: the space and the opening bracket gave a
  // single "-", and the closing bracket gave the last one, which is removed below.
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
  // The workspace's own profile is looked for by id before a key is made from the name, so a
  // renamed workspace keeps its key and isn't stored twice.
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
  // With "ops" held by another workspace and "ops-2" free, the second check ends the loop with
  // "ops-2". A key that isn't in `profiles` is held by nobody, so the loop ends.
  for (int number = 2; other_workspace_holds(profiles, key, workspace_id); ++number) {
    key = fmt::format("{}-{}", base, number);
  }
  return key;
}

Rpc<json::object> install_cli(Core& core, const RequestScope& scope) {
  const auto companion = companion_cli_path();
  if (!companion) {
    return std::unexpected(
        bilingual_error("bad_request", "这个安装包里没有 lanx", "This build doesn't include lanx"));
  }
  if (cli_on_path()) {
    return status_now(core, scope);
  }
  // ~/.local/bin first. A usual shell profile puts it on PATH only once it exists, so a folder
  // made here is looked for again in a fresh login shell.
  if (const auto home = home_dir()) {
    const fs::path target = *home / ".local" / "bin";
    if (!search_path_holds(target)) {
      std::error_code made;
      // create_directories is true only when it made a folder, so the login shell is asked again
      // just in that case; a failure leaves the search path as it was.
      if (fs::create_directories(target, made)) {
        refresh_search_path();
      }
    }
    if (search_path_holds(target)) {
      std::error_code error;
      fs::create_directories(target, error);
      if (error) {
        return std::unexpected(rpc_error("internal", error.message()));
      }
      if (auto linked = link_into(target, *companion)) {
        return std::unexpected(rpc_error("internal", linked.message()));
      }
      return status_now(core, scope);
    }
  }
  // Else the system's folder that every PATH holds, with the administrator's password.
  const fs::path system = system_bin_dir();
  // The search path is checked first, so nobody is asked for a password for a link that wouldn't
  // be found.
  if (search_path_holds(system) && link_into_system_bin(system, *companion)) {
    return status_now(core, scope);
  }
  return std::unexpected(not_on_path(*companion));
}

json::object uninstall_cli(Core& core, const RequestScope& scope) {
  if (const auto linked = cli_on_path()) {
    std::error_code error;
    // A lanx that isn't a link is kept: with the program's own folder on the search path, it is
    // the companion itself.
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
      // The copy lets the store be written after the lock is released, and no lock is held across
      // the co_await below.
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
    // Members this code doesn't know stay in the file; text that isn't a JSON object is replaced
    // by a new one.
    json::value file = json::object();
    if (auto text = base::read_file(*path)) {
      boost::system::error_code parse_error;
      json::value parsed = json::parse(*text, parse_error);
      if (!parse_error && parsed.is_object()) {
        file = std::move(parsed);
      }
    }
    auto& top = file.get_object();
    // operator[] adds a null member when the name is missing, so this one check covers both a
    // missing and a wrongly typed "profiles".
    if (!top["profiles"].is_object()) {
      top["profiles"] = json::object();
    }
    auto& profiles = top["profiles"].get_object();
    const std::string key = profile_key(profiles, workspace_id, name);
    json::object profile{
        {"name", name}, {"workspaceId", workspace_id}, {"url", url}, {"token", token}};
    // Stored before `top` gets new members: adding them can move its storage, and `profiles`
    // refers into it.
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

std::optional<std::string> moved_mcp_url(std::string_view url, std::uint16_t port) {
  constexpr std::string_view loopback = "http://127.0.0.1:";
  if (!url.starts_with(loopback)) {
    return std::nullopt;
  }
  // With port 9000, a rest of "8123/mcp/personal" splits into "8123" and "/mcp/personal" and gives
  // "9000/mcp/personal" after the same prefix.
  const std::string_view rest = url.substr(loopback.size());
  const std::size_t slash = rest.find('/');
  // The npos test has to come first, since substr throws when it starts past the end.
  if (slash == std::string_view::npos || !rest.substr(slash).starts_with("/mcp")) {
    return std::nullopt;
  }
  std::uint16_t old_port = 0;
  const auto digits = rest.substr(0, slash);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), old_port);
  // Text without digits, a number above 65535 and digits followed by something else, as in "80a",
  // are all refused. An unchanged port gives none too, so the caller doesn't rewrite the file.
  if (error != std::errc() || end != digits.data() + digits.size() || old_port == port) {
    return std::nullopt;
  }
  return fmt::format("{}{}{}", loopback, port, rest.substr(slash));
}

namespace {

// Moves the "url" member of `holder`; whether it changed.
bool move_url_member(json::object& holder, std::uint16_t port) {
  const auto* url = holder.if_contains("url");
  if (url == nullptr || !url->is_string()) {
    return false;
  }
  auto moved = moved_mcp_url(url->get_string(), port);
  if (!moved) {
    return false;
  }
  holder["url"] = *moved;
  return true;
}

void follow_port_in_file(std::uint16_t port) {
  const auto path = cli_config_path();
  if (!path) {
    return;
  }
  auto text = base::read_file(*path);
  if (!text) {
    return;
  }
  boost::system::error_code parse_error;
  json::value file = json::parse(*text, parse_error);
  if (parse_error || !file.is_object()) {
    return;
  }
  auto& top = file.get_object();
  bool changed = move_url_member(top, port);
  if (auto* profiles = top.if_contains("profiles"); profiles && profiles->is_object()) {
    for (auto& member : profiles->get_object()) {
      if (auto* profile = member.value().if_object()) {
        // The call stands before `|| changed`: the other way round, the first changed address
        // would keep the later ones from being moved.
        changed = move_url_member(*profile, port) || changed;
      }
    }
  }
  if (!changed) {
    return;
  }
  std::string written;
  append_pretty_json(written, file, 0);
  written += '\n';
  if (auto saved = base::write_file_atomic(*path, written, 0600); !saved) {
    // No request waits for this result, so a failed write goes to the log.
    spdlog::warn("{}: {}", path->string(), saved.error());
  }
}

} // namespace

asio::awaitable<void> follow_mcp_port(std::shared_ptr<Core>, std::uint16_t port) {
  auto follow = [port] {
    follow_port_in_file(port);
    return true;
  };
  (void)co_await base::run_blocking(std::move(follow));
}

BootTask cli_config_boot_task() {
  return {"lanx profiles", [](std::shared_ptr<Core> core, const asio::any_io_executor&) {
            // Only the hook is set here; the file is touched when the hook is called.
            core->mcp_hooks.listening.set(follow_mcp_port);
          }};
}

} // namespace lanternix::core
