/*
 * Computes the folder path for a tab id by replacing separators one for one, so "ask:w1:7" becomes
 * "ask_w1_7" under "agent"; it works on the text alone and neither creates nor looks up anything
 * on disk.
 */
#include "core/agent/chat_folder.hpp"

#include <string>

namespace lanternix::core {

std::optional<std::filesystem::path> chat_folder(const std::filesystem::path& data_dir,
                                                 std::string_view tab_id) {
  std::string name(tab_id);
  for (char& c : name) {
    if (c == ':' || c == '/' || c == '\\') {
      c = '_';
    }
  }
  if (name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Always one ordinary component below "agent": "" and "." give "_", ".." gives "__".
  if (name.empty() || name == "." || name == "..") {
    name = name.empty() ? "_" : std::string(name.size(), '_');
  }
  return data_dir / "agent" / name;
}

} // namespace lanternix::core
