// Where `lanx` finds the running program and its token: the profile file lanx.json that the
// program's command-line set-up writes (under the XDG config folder, mode 0600), a profile picked
// with --space, and the LANX_TOKEN variable, which wins over any token in the file.
//
// The file: {"profiles": {key: {"name", "workspaceId", "url", "token"}}, "space": the default
// profile's key, "url" and "token": the default profile's address and token}. `lanx login` writes
// into the same file and carries over every member it does not change.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::cli {

// The address used when only LANX_TOKEN is given: the personal workspace at the default port.
inline constexpr std::string_view default_url = "http://127.0.0.1:7466/mcp/personal";

// The variables `lanx` reads; empty texts count as unset.
struct Environment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
  std::optional<std::string> lanx_token;
  std::optional<std::string> xdg_data_home; // for the program's data folder
};

Environment environment_from_process();

// {XDG_CONFIG_HOME}/lanternix/lanx.json, else {HOME}/.config/lanternix/lanx.json; none without
// either.
std::optional<std::filesystem::path> config_path(const Environment& environment);

struct Endpoint {
  std::string url;
  std::string token;
  bool from_profile = false; // the address came from lanx.json, as the settings' set-up wrote it
};

// The address and token for a command. `file` is the parsed profile file (null when there is
// none); `space` the --space option. The error is a message for the user (never with a token).
std::expected<Endpoint, std::string> choose_endpoint(const boost::json::value& file,
                                                     const std::optional<std::string>& space,
                                                     const Environment& environment);

// Where the settings show the MCP server and give lanx its current address, for a message about
// an address that does not answer; the button is named as the pane names it ("Regenerate" once
// lanx is set up, "Set up" before).
std::string address_advice(const Endpoint& endpoint);

// Plain HTTP only to a loopback host (127.0.0.1, localhost, [::1]); HTTPS anywhere. The token
// never travels in the clear over a network.
bool acceptable_url(std::string_view url);

// The file's content after `lanx login`: the token (and the address when given) set in the
// profile `space`, or at the top level without one. `file` is what the file holds (null when it
// does not exist yet); it must be an object.
std::expected<boost::json::value, std::string> logged_in(boost::json::value file,
                                                         const std::optional<std::string>& space,
                                                         const std::string& token,
                                                         const std::optional<std::string>& url);

// The parsed file; null when it does not exist. The error names the path (unreadable, not JSON).
std::expected<boost::json::value, std::string> read_profile_file(const std::filesystem::path& path);

// Writes the file owner-only (0600) through a temporary renamed over it; its folder is made
// owner-only when created.
std::expected<void, std::string> write_profile_file(const std::filesystem::path& path,
                                                    const boost::json::value& content);

} // namespace lanternix::cli
