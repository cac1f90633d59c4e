// The model status ("missing", "downloading", "verifying", "loading", "ready", "error"), worked
// out afresh at every request from the two model stores, the download, the checks and the
// engine slot, and the background work that working it out sets off: the check of a set folder
// found without its record, and the move to the current set while the previous one is in use.
#pragma once

#include "speech-kit/service.hpp"

#include <boost/json/object.hpp>
#include <cstdint>

namespace lanternix::speech {

struct StoreState {
  enum class Kind { Downloading, Installed, NeedsCheck, Absent };
  Kind kind = Kind::Absent;
  std::uint64_t done = 0; // Downloading
  std::uint64_t total = 0;
};

StoreState store_state(const ModelStore& store);

// Never fails; may start a check or a download. A build without what speech input needs answers
// "unavailable" with what it lacks ("models", "library": false) and the message, and touches
// nothing.
boost::json::object compute_status(ModelsState& state);

// Starts the download of the current set unless one runs or this build cannot have one;
// returns at once.
void start_download(ModelsState& state);
// Raises the running download's flag, if any.
void cancel_download(ModelsState& state);
// The move to the current set, unless one runs or the last one failed under 300 s ago.
void maybe_start_upgrade(ModelsState& state);

} // namespace lanternix::speech
