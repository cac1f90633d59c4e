// Where speech input keeps its files and which environment variables steer it, decided once when
// the service is created: the speech directory (SOLVANCE_SPEECH_DIR, else .solvance/speech in
// the home folder), and the download base, which LANTERNIX_SPEECH_BASE_URL replaces only when
// LANTERNIX_ALLOW_ENV is set too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::speech {

// SOLVANCE_SPEECH_DIR when set and not empty; else HOME (even empty), else USERPROFILE, else
// ".", joined with .solvance/speech.
std::filesystem::path speech_dir_from_environment();

// The variable's value when it is set, valid UTF-8 and not empty, and LANTERNIX_ALLOW_ENV is set
// with a valid UTF-8 value.
std::optional<std::string> env_override(const char* name);

// LANTERNIX_SPEECH_BASE_URL under the override rule, with "/" appended when missing; else
// `built_in`.
std::string download_base_from_environment(std::string built_in);

} // namespace lanternix::speech
