// The process-wide language of the texts shown to the person: one flag that every library reads
// when it builds a message (the core's `pick_text`, the agent's texts, the updater's). It is
// written at boot and by the locale request and read from any thread, so it is atomic.
#pragma once

namespace lanternix::base {

// True means English, false Simplified Chinese (the default).
bool language_is_english();
void set_language_english(bool english);

} // namespace lanternix::base
