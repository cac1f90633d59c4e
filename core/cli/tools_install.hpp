// The helper-tool installer ("tools.install"): one background run that puts what is missing into
// {data}/tools — jq, uv, and with uv a private Python 3.12 with the data packages — logging each
// step as a "tools" event and ending with {"done": true, "ok", "status"}.
//
// Downloads go over HTTPS only, redirects only to HTTPS, at most `download_cap` bytes, and each is
// checked against its pinned SHA-256 before anything is written, unpacked or run. The uv archive
// is unpacked in process: absolute paths, ".." and anything but folders and regular files are
// refused.
#pragma once

#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::core {

struct Core;

inline constexpr std::size_t download_cap = 256u << 20;

struct PinnedDownload {
  std::string url;
  std::string sha256; // 64 lower-case hexadecimal characters
};

// Where the two downloads come from and what they must hash to. The release sites' addresses and
// a CA file are settings (LANTERNIX_JQ_RELEASES, LANTERNIX_UV_RELEASES, LANTERNIX_TOOLS_CA, read
// only with LANTERNIX_ALLOW_ENV); the digests are the built-in pins.
struct ToolSources {
  PinnedDownload jq;
  PinnedDownload uv;
  std::optional<std::string> ca_file;
};
ToolSources tool_sources();
// Tests replace the pinned digests (jq, uv); none restores them.
void override_tool_digests(std::optional<std::pair<std::string, std::string>> digests);

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// The whole body, or the message of the failure. Blocking.
std::expected<std::string, std::string> download_verified(const std::string& url,
                                                          const std::string& sha256,
                                                          const std::optional<std::string>& ca_file);

// Runs the program with UV_NO_CONFIG=1 and the pairs on top of the environment every child starts
// from (base/child_environment.hpp),
// logging each non-blank line of its standard error; none on success, else the message. Blocking.
std::optional<std::string> run_logged(Core& core, const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env);

// Depth first, in listing order; none when nothing is named so.
std::optional<std::filesystem::path> find_file_in_tree(const std::filesystem::path& folder,
                                                       const std::string& name);

// Unpacks a gzip-compressed tar archive into the folder; false for anything it refuses.
bool unpack_tar_gz(const std::filesystem::path& archive_file, const std::filesystem::path& into);

// "tools.install": starts a run unless one is under way, then answers the status at once.
boost::asio::awaitable<boost::json::object> install_tools(std::shared_ptr<Core> core,
                                                          RequestScope scope);

} // namespace lanternix::core
