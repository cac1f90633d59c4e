// The two model sets built into the program: the current one and the previous one, whose files
// the current set reuses where they are the same. Their manifests are written by the release
// tool (speech-kit/release) into speech-kit/sets and compiled in. A release that has the model
// files fills in their digests; without them a set can be neither downloaded nor checked, and
// speech input says that it is not available in this build.
#pragma once

#include "speech-kit/records.hpp"

#include <string_view>

namespace lanternix::speech {

Manifest current_builtin_manifest();  // "zh-en-2026-12"
Manifest previous_builtin_manifest(); // "zh-en-2026-11"

// The manifests' texts as compiled in.
std::string_view current_builtin_text();
std::string_view previous_builtin_text();

} // namespace lanternix::speech
