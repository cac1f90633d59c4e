#include "core/mcp/runtime_file.hpp"

#include "base/files.hpp"

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <unistd.h>

namespace lanternix::core {

namespace fs = std::filesystem;
namespace json = boost::json;

std::optional<fs::path> runtime_file_path() {
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    const char* chosen = std::getenv("LANTERNIX_RUNTIME_FILE");
    if (chosen != nullptr && *chosen != '\0') {
      return fs::path(chosen);
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return std::nullopt;
  }
  return fs::path(home) / ".solvance" / "lanternix" / "runtime.json";
}

void runtime_file_pid(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    return;
  }
  boost::system::error_code ec;
  json::value file = json::parse(*text, ec);
  if (ec || !file.is_object()) {
    return;
  }
  const json::value* pid = file.get_object().if_contains("pid");
  if (pid && pid->is_int64() && pid->get_int64() == static_cast<int64_t>(::getpid())) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

} // namespace lanternix::core
