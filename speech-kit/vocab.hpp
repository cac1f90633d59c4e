// The local dictation vocabulary: one JSON file in the application data directory with the
// speaker's own words and the corrections learned from their edits, used while no vendor account
// is signed in (and when the cloud refuses the sign-in). Team words never live here.
//
// Every change reads the whole file, changes it and writes it back through a temporary file
// (mode 0600, synced, renamed over it), so a reader never sees half a file; changes made by this
// process are serialised by one lock. A file that is missing or does not read is an empty
// vocabulary, replaced by the next write.
#pragma once

#include "speech-kit/reply.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::speech {

// One learned correction as the file keeps it.
struct Pair {
  std::string id; // 12 lower-case hexadecimal digits
  std::string heard;
  std::string meant;
  std::uint32_t count = 1;
  std::uint64_t last_at = 0; // milliseconds since 1970
};

struct LocalFile {
  std::vector<std::string> words;
  std::vector<Pair> pairs;
};

// What the recogniser wrote and what the speaker meant.
struct Correction {
  std::string heard;
  std::string meant;
};

inline constexpr std::size_t most_own_words = 200;
inline constexpr std::size_t longest_own_word = 60; // UTF-16 units
inline constexpr std::size_t most_local_pairs = 200;

// The file's content, or none when it is not one of the accepted forms.
std::optional<LocalFile> read_vocabulary_text(std::string_view text);
// Pretty-printed, two spaces, no line feed at the end.
std::string vocabulary_text(const LocalFile& file);

LocalFile load_vocabulary(const std::filesystem::path& path);
std::expected<void, std::string> save_vocabulary(const std::filesystem::path& path,
                                                 const LocalFile& file);

// Merges the corrections in order; "local" when written (or nothing to write), "dropped" when
// the write failed.
std::string merge_learned_pairs(const std::filesystem::path& path,
                                std::span<const Correction> corrections);

// 200 {"team": null, "mine", "pairs" (latest first), "canEdit": false, "where": "local"}.
SpeechReply local_vocabulary_reply(const std::filesystem::path& path);

// "forget", "my-words"; any other kind is refused as needing a signed-in account.
SpeechReply edit_local_vocabulary(const std::filesystem::path& path, std::string_view kind,
                                  const boost::json::value& params);

} // namespace lanternix::speech
