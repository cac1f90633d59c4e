/*
 * Turns environment variables and the JSON profile file into the address and token of a command,
 * and produces the changed file for a login. The results feed each other: environment_from_process
 * gives config_path its variables, and read_profile_file parses the file at that path.
 * choose_endpoint then picks from the parsed value, or logged_in edits it for write_profile_file
 * to store. Those two work on values alone and touch no file, and no state is kept between calls.
 */
#include "cli/profile.hpp"

#include "base/files.hpp"
#include "cli/output.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

namespace lanternix::cli {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// A member of another type or an empty string counts as absent, so an empty "token" leads to the
// set-up message and an empty "url" to the default address.
std::optional<std::string> text_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (member && member->is_string() && !member->get_string().empty()) {
    return std::string(member->get_string());
  }
  return std::nullopt;
}

constexpr std::string_view not_set_up =
    "lanx is not set up: in Lanternix use Settings → This computer → MCP & CLI → Set up, or pass "
    "a token with LANX_TOKEN or lanx login";

} // namespace

Environment environment_from_process() {
  // The order must follow the fields of Environment: all four have the same type, so a swapped
  // pair would still compile.
  return Environment{variable("XDG_CONFIG_HOME"), variable("HOME"), variable("LANX_TOKEN"),
                     variable("XDG_DATA_HOME")};
}

std::optional<fs::path> config_path(const Environment& environment) {
  if (environment.xdg_config_home) {
    return fs::path(*environment.xdg_config_home) / "lanternix" / "lanx.json";
  }
  if (environment.home) {
    return fs::path(*environment.home) / ".config" / "lanternix" / "lanx.json";
  }
  return std::nullopt;
}

std::expected<Endpoint, std::string> choose_endpoint(const json::value& file,
                                                     const std::optional<std::string>& space,
                                                     const Environment& environment) {
  // Static, so that `top` can refer to an object that outlives the expression when the file is
  // null or not an object.
  static const json::object empty;
  const json::object& top = file.is_object() ? file.get_object() : empty;
  std::optional<std::string> url;
  std::optional<std::string> token;
  if (space) {
    const auto* profiles = top.if_contains("profiles");
    const auto* profile = profiles && profiles->is_object()
                              ? profiles->get_object().if_contains(*space)
                              : nullptr;
    // A named profile must exist even when LANX_TOKEN is set, and its missing members are not
    // filled from the top level.
    if (profile == nullptr || !profile->is_object()) {
      return std::unexpected(fmt::format(
          "no profile \"{}\" in lanx.json: set that workspace up in Lanternix first", *space));
    }
    url = text_member(profile->get_object(), "url");
    token = text_member(profile->get_object(), "token");
  } else {
    url = text_member(top, "url");
    token = text_member(top, "token");
  }
  // Replaces the token alone; the address still comes from the file when it has one.
  if (environment.lanx_token) {
    token = environment.lanx_token;
  }
  if (!token) {
    return std::unexpected(std::string(not_set_up));
  }
  // from_profile is false when default_url steps in, which makes address_advice name "Set up"
  // instead of "Regenerate".
  Endpoint endpoint{url.value_or(std::string(default_url)), std::move(*token), url.has_value()};
  if (!acceptable_url(endpoint.url)) {
    return std::unexpected(fmt::format(
        "refusing to send the token to {}: plain http only goes to this computer (127.0.0.1)",
        endpoint.url));
  }
  return endpoint;
}

std::string address_advice(const Endpoint& endpoint) {
  return fmt::format("Settings → This computer → MCP & CLI shows the server and its port (\"Enable "
                     "MCP\" turns it on); \"{}\" under Terminal sign-in there writes the current "
                     "address for lanx",
                     endpoint.from_profile ? "Regenerate" : "Set up");
}

bool acceptable_url(std::string_view url) {
  // The prefix is 8 characters long, so the bare scheme with nothing after it is refused. The
  // comparison is case-sensitive.
  if (url.starts_with("https://")) {
    return url.size() > 8;
  }
  if (!url.starts_with("http://")) {
    return false;
  }
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size()
                                                                   : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::expected<json::value, std::string> logged_in(json::value file,
                                                  const std::optional<std::string>& space,
                                                  const std::string& token,
                                                  const std::optional<std::string>& url) {
  if (file.is_null()) {
    file = json::object();
  }
  if (!file.is_object()) {
    return std::unexpected(std::string("lanx.json does not hold a JSON object; fix or remove it"));
  }
  // Checked before any profile is touched, so a refused address leaves no half-made change.
  if (url && !acceptable_url(*url)) {
    return std::unexpected(fmt::format(
        "refusing {}: plain http only goes to this computer (127.0.0.1)", *url));
  }
  auto& top = file.get_object();
  json::object* target = &top;
  if (space) {
    // operator[] adds a null member when the key is missing, so the is_object tests here serve
    // both a new member and one of the wrong type, whose old value is replaced.
    auto& profiles = top["profiles"];
    if (!profiles.is_object()) {
      profiles = json::object();
    }
    auto& profile = profiles.get_object()[*space];
    if (!profile.is_object()) {
      profile = json::object();
    }
    // The pointer stays good because nothing is added to `top` after this; an insertion there
    // could move its members.
    target = &profile.get_object();
  }
  // Without a new address the stored one stays, and only the token changes.
  if (url) {
    (*target)["url"] = *url;
  }
  (*target)["token"] = token;
  return file;
}

std::expected<json::value, std::string> read_profile_file(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) {
    return json::value(nullptr);
  }
  auto text = base::read_file(path);
  if (!text) {
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error()));
  }
  boost::system::error_code parse_error;
  json::value parsed = json::parse(*text, parse_error);
  // The error code has to be asked, because a failed parse also returns null, the value that
  // stands for a missing file. An empty file is such a failure.
  if (parse_error) {
    return std::unexpected(fmt::format("{} is not JSON: {}", path.string(), parse_error.message()));
  }
  return parsed;
}

std::expected<void, std::string> write_profile_file(const fs::path& path,
                                                    const json::value& content) {
  std::error_code error;
  const fs::path folder = path.parent_path();
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder.parent_path(), error);
    if (auto made = base::create_private_dir(folder); !made) {
      return std::unexpected(made.error());
    }
  }
  std::string text;
  append_indented_json(text, content);
  text += '\n';
  return base::write_file_atomic(path, text, 0600);
}

} // namespace lanternix::cli
