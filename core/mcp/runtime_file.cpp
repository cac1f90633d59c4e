/*
 * Publishes where the running server can be reached, as a JSON file that other programs of the
 * same user can read. The writer builds the text, puts it in a temporary file and renames that
 * into place, so readers meet either the old file or the complete new one. Failures to write are
 * logged and otherwise ignored. The pid in the text is what later lets a process remove its own
 * file and leave another's alone.
 */
#include "core/mcp/runtime_file.hpp"

#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/time.hpp"

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::core {

namespace fs = std::filesystem;
namespace json = boost::json;

std::optional<fs::path> runtime_file_path() {
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    const char* chosen = std::getenv("LANTERNIX_RUNTIME_FILE");
    // An empty value counts as unset and falls through to HOME.
    if (chosen != nullptr && *chosen != '\0') {
      return fs::path(chosen);
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return fs::path(home) / ".solvance" / "lanternix" / "runtime.json";
}

} // namespace lanternix::core

namespace lanternix::core {

std::string runtime_file_text(std::uint16_t port, std::string_view version) {
  // Serialised as JSON, so quotes and backslashes in the version are escaped.
  auto quoted = [](std::string_view text) { return base::to_json_text(json::value(text)); };
  std::string text = "{\n";
  text += fmt::format("  \"port\": {},\n", port);
  text += fmt::format("  \"pid\": {},\n", ::getpid());
  text += fmt::format("  \"version\": {},\n", quoted(version));
  text += fmt::format("  \"mcpUrl\": {},\n", quoted(fmt::format("http://127.0.0.1:{}/mcp", port)));
  text += fmt::format("  \"personalUrl\": {},\n",
                      quoted(fmt::format("http://127.0.0.1:{}/mcp/personal", port)));
  // The doubled braces come out as a literal {teamId} for the reader to fill in.
  text += fmt::format("  \"teamUrlTemplate\": {},\n",
                      quoted(fmt::format("http://127.0.0.1:{}/mcp/t/{{teamId}}", port)));
  text += fmt::format("  \"startedAt\": {}\n", quoted(base::rfc3339_now()));
  text += "}";
  return text;
}

void write_runtime_file(const fs::path& path, std::uint16_t port, std::string_view version) {
  auto fail = [&](std::string_view error) { spdlog::warn("{}: {}", path.string(), error); };
  const fs::path folder = path.parent_path();
  if (folder.empty()) {
    fail("no folder");
    return;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    fail(error.message());
    return;
  }
  // Done even for a folder that already existed, whose mode create_directories leaves as it was.
  if (::chmod(folder.c_str(), 0700) != 0) {
    fail(std::strerror(errno));
    return;
  }
  const fs::path temporary = folder / fmt::format(".runtime.{}.tmp", ::getpid());
  ::unlink(temporary.c_str()); // a file left by a failed write of this process id
  // O_EXCL and O_NOFOLLOW refuse a file or link that appears after the unlink, and 0600 keeps the
  // file to its owner from the start.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(std::strerror(errno));
    return;
  }
  const std::string text = runtime_file_text(port, version);
  std::size_t written = 0;
  // write may take just part of the text, so the loop goes on from the count reached.
  while (written < text.size()) {
    auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fail(std::strerror(errno));
      ::close(fd);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave an empty file under the
  // final name.
  if (::fsync(fd) != 0) {
    fail(std::strerror(errno));
    ::close(fd);
    return;
  }
  ::close(fd);
  fs::rename(temporary, path, error);
  if (error) {
    fail(error.message());
  }
}

std::optional<std::string> remove_own_runtime_file(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value file = json::parse(*text, ec);
  if (ec || !file.is_object()) {
    return std::nullopt;
  }
  const json::value* pid = file.get_object().if_contains("pid");
  // Either integer kind is accepted, as the parser chooses it by the number's size.
  const bool mine =
      pid && ((pid->is_int64() && pid->get_int64() == ::getpid()) ||
              (pid->is_uint64() && pid->get_uint64() == static_cast<std::uint64_t>(::getpid())));
  if (!mine) {
    return std::nullopt;
  }
  std::error_code error;
  fs::remove(path, error);
  if (error) {
    // The only case with a message: a missing, unreadable or foreign file gives none, like a
    // successful removal.
    return error.message();
  }
  return std::nullopt;
}

} // namespace lanternix::core
