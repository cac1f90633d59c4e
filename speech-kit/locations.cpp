/*
 * Turns environment variables into the speech directory and the download base; nothing is cached,
 * so each call reads the environment afresh.
 */
#include "speech-kit/locations.hpp"

#include "base/utf8.hpp"

#include <cstdlib>

namespace lanternix::speech {

std::filesystem::path speech_dir_from_environment() {
  if (const char* dir = std::getenv("SOLVANCE_SPEECH_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    home = std::getenv("USERPROFILE");
  }
  const std::filesystem::path base = home == nullptr ? "." : home;
  return base / ".solvance" / "speech";
}

std::optional<std::string> env_override(const char* name) {
  const char* gate = std::getenv("LANTERNIX_ALLOW_ENV");
  const char* value = std::getenv(name);
  if (gate == nullptr || !base::is_utf8(gate) || value == nullptr || *value == '\0' ||
      !base::is_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string download_base_from_environment(std::string built_in) {
  auto base = env_override("LANTERNIX_SPEECH_BASE_URL");
  if (!base) {
    return built_in;
  }
  // The slash lets a file name be appended directly: "host/speech" becomes "host/speech/", while
  // "host/speech/" stays as it is. The built-in base gets no such slash added.
  if (!base->ends_with('/')) {
    *base += '/';
  }
  return *base;
}

} // namespace lanternix::speech
