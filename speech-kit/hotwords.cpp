/*
 * Turns a speaker's words into the text with which the recogniser's library favours them.
 * hotword_inputs merges the three word lists into candidates in order of priority, and
 * build_hotwords cuts each candidate into clean pieces, turns the pieces into tokens and joins
 * what is left. The token table parsed from tokens.txt serves twice: it says which neighbouring
 * tokens may merge, and which tokens may stand in the result. No state is kept between calls; the
 * table is passed in and only read.
 */
#include "speech-kit/hotwords.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "speech-kit/text.hpp"

#include <charconv>
#include <set>
#include <unicode/uchar.h>

namespace lanternix::speech {

namespace {

constexpr std::string_view word_start = "\xE2\x96\x81"; // U+2581

// The Unicode property holds for ideographs too, so cleaned_pieces keeps Chinese characters, but
// not for digits: "GPT4" becomes "GPT ".
bool is_alphabetic(std::uint32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

// One leading '+' is dropped by hand because from_chars does not accept it. "+12" gives 12, while
// "", "+", "-1" and "4294967296" (too large for 32 bits) give none.
std::optional<std::uint32_t> token_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

// The word with every character but letters, '-' and '\'' turned to spaces, its pieces stripped
// of outer '-' and '\'' and single non-ideograph characters dropped.
std::vector<std::string> cleaned_pieces(std::string_view word) {
  std::string mapped;
  for (const auto& c : chars_of(word)) {
    // A space instead of plain removal keeps the neighbours apart: "Node.js" gives "Node" and
    // "js", while "C++" leaves a lone "C", which is dropped.
    mapped += is_alphabetic(c.code) || c.code == '-' || c.code == '\'' ? c.bytes : " ";
  }
  std::vector<std::string> pieces;
  std::string piece;
  auto close = [&] {
    const auto first = piece.find_first_not_of("-'");
    piece = first == std::string::npos ? std::string() : piece.substr(first);
    // For an empty piece find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is
    // still valid.
    piece.erase(piece.find_last_not_of("-'") + 1);
    const auto chars = chars_of(piece);
    if (chars.size() > 1 || (chars.size() == 1 && is_cjk_ideograph(chars.front().code))) {
      pieces.push_back(piece);
    }
    piece.clear();
  };
  for (const auto& c : chars_of(mapped)) {
    if (is_white_space(c.code)) {
      close();
    } else {
      piece += c.bytes;
    }
  }
  // The last piece has no space after it, so it is closed here.
  close();
  return pieces;
}

// The tokens of one cleaned piece, or none when the table cannot express it.
std::optional<std::vector<std::string>> piece_tokens(const HotwordVocabulary& vocabulary,
                                                     std::string_view piece) {
  std::vector<std::string> tokens;
  std::string run;
  // An empty run counts as success, because two ideographs in a row have nothing between them to
  // split.
  auto split_run = [&] {
    if (run.empty()) {
      return true;
    }
    auto split = split_into_pieces(vocabulary, run);
    run.clear();
    if (!split) {
      return false;
    }
    tokens.insert(tokens.end(), split->begin(), split->end());
    return true;
  };
  for (const auto& c : chars_of(piece)) {
    if (!is_cjk_ideograph(c.code)) {
      run += c.bytes;
      continue;
    }
    // The run before the ideograph is split first, so the tokens keep the order of the text.
    if (!split_run() || !vocabulary.ids.contains(std::string(c.bytes))) {
      return std::nullopt;
    }
    tokens.emplace_back(c.bytes);
  }
  if (!split_run()) {
    return std::nullopt;
  }
  return tokens;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out += between;
    }
    out += part;
  }
  return out;
}

} // namespace

HotwordVocabulary parse_hotword_vocabulary(std::string_view text) {
  HotwordVocabulary vocabulary;
  std::size_t at = 0;
  while (at <= text.size()) {
    // A last line without a line break ends at the end of the text; "at" then passes the size and
    // the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) {
      continue;
    }
    // Only the end is trimmed. A line of two spaces and "7" is the token " " with id 7, which
    // trimming the front would lose.
    line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    // The last space separates the id, so the token's own text may contain spaces; a space at
    // position 0 would mean an empty token.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) {
      continue;
    }
    if (const auto id = token_id(line.substr(space + 1))) {
      vocabulary.ids.insert_or_assign(std::string(line.substr(0, space)), *id);
    }
  }
  return vocabulary;
}

std::expected<HotwordVocabulary, std::string>
load_hotword_vocabulary(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  if (!base::is_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return parse_hotword_vocabulary(*text);
}

// Starts from single characters and keeps joining the neighbours whose joined text has the lowest
// id. With "he" = 3, "▁t" = 4 and "▁the" = 9, the run "the" goes from ▁ t h e to ▁ t he, then ▁t
// he, then ▁the. Each round removes one token, so the loop ends.
std::optional<std::vector<std::string>> split_into_pieces(const HotwordVocabulary& vocabulary,
                                                          std::string_view run) {
  std::vector<std::string> tokens{std::string(word_start)};
  for (const auto& c : chars_of(run)) {
    tokens.emplace_back(c.bytes);
  }
  while (tokens.size() > 1) {
    std::optional<std::size_t> best;
    std::uint32_t best_id = 0;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      const auto found = vocabulary.ids.find(tokens[i] + tokens[i + 1]);
      // The strict comparison lets the leftmost pair win when the same pair occurs twice.
      if (found != vocabulary.ids.end() && (!best || found->second < best_id)) {
        best = i;
        best_id = found->second;
      }
    }
    if (!best) {
      break;
    }
    tokens[*best] += tokens[*best + 1];
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(*best) + 1);
  }
  // Characters that never merged were not looked up until now; one that the table lacks rules out
  // the whole run.
  for (const auto& token : tokens) {
    if (!vocabulary.ids.contains(token)) {
      return std::nullopt;
    }
  }
  return tokens;
}

std::string build_hotwords(const HotwordVocabulary& vocabulary,
                           std::span<const std::string> words) {
  std::vector<std::string> hotwords;
  std::set<std::string> made;
  for (const auto& word : words) {
    // The limit counts finished hotwords, so words that were skipped take up no room.
    if (hotwords.size() >= most_hotwords) {
      break;
    }
    const auto pieces = cleaned_pieces(word);
    std::size_t ideographs = 0;
    std::size_t letters = 0;
    for (const auto& piece : pieces) {
      for (const auto& c : chars_of(piece)) {
        ideographs += is_cjk_ideograph(c.code) ? 1 : 0;
        letters += !is_cjk_ideograph(c.code) && is_alphabetic(c.code) ? 1 : 0;
      }
    }
    // One ideograph with one letter is still too short, since ideographs are not counted as
    // letters.
    if (ideographs < 2 && letters < 2) {
      continue;
    }
    std::vector<std::string> tokens;
    bool expressed = true;
    for (const auto& piece : pieces) {
      auto some = piece_tokens(vocabulary, piece);
      if (!some) {
        expressed = false;
        break;
      }
      tokens.insert(tokens.end(), some->begin(), some->end());
    }
    if (!expressed || tokens.empty() || tokens.size() > most_hotword_tokens) {
      continue;
    }
    auto hotword = joined(tokens, " ");
    // Repeats are found by their tokens: "Node.js" and "Node js" come out the same and are added
    // once.
    if (made.insert(hotword).second) {
      hotwords.push_back(std::move(hotword));
    }
  }
  return joined(hotwords, "/");
}

std::vector<std::string> hotword_inputs(std::span<const std::string> team_words,
                                        std::span<const std::string> own_words,
                                        std::span<const std::string> meant) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto list : {team_words, own_words, meant}) {
    for (const auto& text : list) {
      const std::string trimmed(trim_white_space(text));
      // The key only detects repeats; the first spelling met is the one offered, so a team's
      // "Redis" wins over the speaker's own "redis".
      if (trimmed.empty() || !keys.insert(lower_case(fold_whitespace(trimmed))).second) {
        continue;
      }
      out.push_back(trimmed);
    }
  }
  return out;
}

} // namespace lanternix::speech
