// The two model sets built into the program: the current one and the previous one, whose files
// the current set reuses where they are the same. Their digests come with the files that the
// download site serves and are filled in by a release; until then a built-in set never verifies,
// and tests hand the service manifests of their own.
#pragma once

#include "speech-kit/records.hpp"

namespace lanternix::speech {

Manifest current_builtin_manifest();  // "zh-en-2026-12"
Manifest previous_builtin_manifest(); // "zh-en-2026-11"

} // namespace lanternix::speech
