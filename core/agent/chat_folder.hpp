// Where the agent keeps a tab's uploads, outputs and cache: a folder under "agent" in the data
// directory, named after the tab id with ":", "/" and "\" turned into "_".
//
// Tab ids come from stored tab sets and conversations, so the name is always one ordinary folder
// below "agent": "" and "." become "_", ".." becomes "__", and a name holding a NUL byte gives no
// folder at all. Deleting "the tab's folder" can never reach the agent folder itself or above.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lanternix::core {

std::optional<std::filesystem::path> chat_folder(const std::filesystem::path& data_dir,
                                                 std::string_view tab_id);

} // namespace lanternix::core
