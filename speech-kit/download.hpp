// The download of a model set into the speech directory, run on a thread of its own.
//
// One run takes the inter-process lock (showing another process's progress while it waits),
// takes over identical files of older sets (hard links, copies when linking fails), checks the
// free space, fetches the remaining parts with resumable requests (three attempts each) while
// the parts already fetched are unpacked on threads of their own, checks every file, records the
// set as verified and moves it into place. A raised cancel flag stops
// it between reads and parts; whatever is in the work area is resumed by the next run.
#pragma once

#include "speech-kit/cancel.hpp"
#include "speech-kit/fetch.hpp"
#include "speech-kit/store.hpp"

#include <functional>
#include <optional>
#include <string>

namespace lanternix::speech {

// Nothing, or why the run ended; `notify` recomputes the status for its side effects.
Fetched<void> download_set(ModelStore& store, const CancelFlag& cancel,
                           const std::function<void()>& notify);

// An identical file of an older set: its path, and whether that set folder passed the quick check.
struct ReusableFile {
  std::filesystem::path path;
  bool verified = false;
};
std::optional<ReusableFile> find_reusable_file(const ModelStore& store, const SetFile& file);

// Packed bytes a fresh download of the store's set fetches: files an older set cannot give.
std::uint64_t bytes_to_fetch(const ModelStore& store);

} // namespace lanternix::speech
