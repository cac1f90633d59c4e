// Where the agent keeps a tab's uploads, outputs and cache: a folder under "agent" in the data
// directory, named after the tab id with ":", "/" and "\" turned into "_".
//
// Tab ids come from stored tab sets and conversations, so a name that would not be a folder of
// its own ("", "." or ".." after the replacement, or one holding a NUL byte) gives no folder at
// all: deleting "the tab's folder" can never reach the agent folder itself or the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lanternix::core {

std::optional<std::filesystem::path> chat_folder(const std::filesystem::path& data_dir,
                                                 std::string_view tab_id);

} // namespace lanternix::core
