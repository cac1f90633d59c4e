// Hotwords: the words of this speaker and team, cut into the token units of the English
// recogniser's model, in the text form the library takes ("a b/c d": hotwords joined by "/",
// each its tokens joined by spaces).
//
// The token table comes from the model's tokens.txt, read once when the engine loads. Words are
// cleaned (letters, '-' and '\'' kept), Chinese ideographs become tokens of one character, every
// other run is split into the model's word pieces by merging in the order of token ids. Words
// that the table cannot express are left out without a message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lanternix::speech {

struct HotwordVocabulary {
  std::unordered_map<std::string, std::uint32_t> ids; // token text → id
};

inline constexpr std::size_t most_hotwords = 200;
inline constexpr std::size_t most_hotword_tokens = 24;

// The table of a tokens.txt text ("token id" lines; malformed lines skipped).
HotwordVocabulary parse_hotword_vocabulary(std::string_view text);
// The table of a tokens.txt file, or the reading error.
std::expected<HotwordVocabulary, std::string>
load_hotword_vocabulary(const std::filesystem::path& path);

// The pieces of a run (no white space, no ideographs) after the word-start mark U+2581; none
// when the table cannot express it.
std::optional<std::vector<std::string>> split_into_pieces(const HotwordVocabulary& vocabulary,
                                                          std::string_view run);

// The hotword text of the words, in order, at most 200 hotwords of at most 24 tokens each.
std::string build_hotwords(const HotwordVocabulary& vocabulary, std::span<const std::string> words);

// The words a recording offers: team words, then own words, then what the learned corrections
// meant; trimmed, blank ones skipped, repeats (by folded lower-case key) offered once.
std::vector<std::string> hotword_inputs(std::span<const std::string> team_words,
                                        std::span<const std::string> own_words,
                                        std::span<const std::string> meant);

} // namespace lanternix::speech
