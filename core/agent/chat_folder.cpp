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
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return data_dir / "agent" / name;
}

} // namespace lanternix::core
