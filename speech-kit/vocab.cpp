/*
 * Keeps the local dictation vocabulary: parses and writes its JSON, folds learned corrections into
 * it, and answers the requests that show or edit it. merge_learned_pairs, forget_pairs and
 * replace_own_words each take file_lock, load the file, change the copy in memory and save it
 * whole. load_vocabulary and save_vocabulary take no lock themselves, so a change must hold it
 * from load to save or it could overwrite another one. The mutex is not recursive: none of those
 * three may be called with it held. Successful edits answer with the vocabulary as read back from
 * the file.
 */
#include "speech-kit/vocab.hpp"

#include "base/files.hpp"
#include "speech-kit/random_id.hpp"
#include "speech-kit/records.hpp"
#include "speech-kit/text.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace lanternix::speech {

namespace json = boost::json;

namespace {

// Read, change and write of the file by this process, one at a time.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::uint64_t> whole_number(const json::value& value) {
  // The parser stores a non-negative whole number as int64 when it fits and as uint64 only above
  // that, so both kinds are accepted; negative numbers and doubles are not.
  if (value.is_uint64()) {
    return value.get_uint64();
  }
  if (value.is_int64() && value.get_int64() >= 0) {
    return static_cast<std::uint64_t>(value.get_int64());
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const json::value& value) {
  return value.is_string() ? std::optional<std::string>(std::string(value.get_string()))
                           : std::nullopt;
}

std::optional<Pair> read_pair_fields(const json::value& id, const json::value& heard,
                                     const json::value& meant, const json::value& count,
                                     const json::value& last_at) {
  auto id_text = text_of(id);
  auto heard_text = text_of(heard);
  auto meant_text = text_of(meant);
  auto count_number = whole_number(count);
  auto last_number = whole_number(last_at);
  // The count is narrowed to 32 bits below, so a larger one makes the pair unreadable instead of
  // wrapping: 4294967296 would become 0.
  if (!id_text || !heard_text || !meant_text || !count_number || !last_number ||
      *count_number > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return Pair{std::move(*id_text), std::move(*heard_text), std::move(*meant_text),
              static_cast<std::uint32_t>(*count_number), *last_number};
}

std::optional<Pair> read_pair(const json::value& value) {
  // The compact form has exactly five items in the order id, heard, meant, count, lastAt. The
  // object form needs all five names but ignores others.
  if (value.is_array()) {
    const auto& items = value.get_array();
    if (items.size() != 5) {
      return std::nullopt;
    }
    return read_pair_fields(items[0], items[1], items[2], items[3], items[4]);
  }
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto& object = value.get_object();
  static constexpr const char* names[] = {"id", "heard", "meant", "count", "lastAt"};
  for (const char* name : names) {
    if (!object.contains(name)) {
      return std::nullopt;
    }
  }
  return read_pair_fields(object.at("id"), object.at("heard"), object.at("meant"),
                          object.at("count"), object.at("lastAt"));
}

// Every element read by `read`; false when the value is not an array or an element does not read.
template <typename Item, typename Read>
bool read_list(const json::value& value, std::vector<Item>& items, Read read) {
  // On false, `items` may already hold the elements before the failing one, so the caller must
  // drop it.
  if (!value.is_array()) {
    return false;
  }
  for (const auto& element : value.get_array()) {
    auto item = read(element);
    if (!item) {
      return false;
    }
    items.push_back(std::move(*item));
  }
  return true;
}

json::object pair_json(const Pair& pair) {
  return json::object{{"id", pair.id},
                      {"heard", pair.heard},
                      {"meant", pair.meant},
                      {"count", pair.count},
                      {"lastAt", pair.last_at}};
}

// Latest first; equal times keep their order.
void sort_latest_first(std::vector<Pair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.last_at > b.last_at; });
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool same_text(const std::string& a, const std::string& b) {
  return lower_case(a) == lower_case(b);
}

// Applies one correction to the list. Its exact reverse removes the stored pair and is not stored:
// with "cash" to "cache" known, learning "cache" to "cash" erases it. Otherwise the heard text is
// the key, compared in lower case: a new one is added with count 1, the same meaning adds 1 to the
// count, and a different meaning replaces the old one and starts again at 1.
void learn_one(std::vector<Pair>& pairs, const Correction& correction, std::uint64_t now) {
  // The reversal is looked for before the heard text, since storing it as well would leave two
  // pairs that undo each other.
  const auto reversal = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& pair) {
    return same_text(pair.heard, correction.meant) && same_text(pair.meant, correction.heard);
  });
  if (reversal != pairs.end()) {
    pairs.erase(reversal);
    return;
  }
  const auto known = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& pair) {
    return same_text(pair.heard, correction.heard);
  });
  if (known == pairs.end()) {
    pairs.push_back({random_hex(6), correction.heard, correction.meant, 1, now});
    return;
  }
  if (same_text(known->meant, correction.meant)) {
    ++known->count;
  } else {
    known->meant = correction.meant;
    known->count = 1;
  }
  known->last_at = now;
}

// Refuses the ASCII comma, the full-width comma (U+FF0C) and the control characters U+0000 to
// U+001F and U+007F to U+009F, tabs and line feeds among them.
bool is_refused_in_word(std::uint32_t c) {
  return c == ',' || c == 0xFF0C || c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The new own words, or the refusal.
std::expected<std::vector<std::string>, SpeechReply> own_words_of(const json::value& params) {
  std::vector<std::string> taken;
  std::vector<std::string> keys;
  const json::value* given =
      params.is_object() ? params.get_object().if_contains("words") : nullptr;
  // Without a `words` array the result is an empty list, which the caller stores, so such a
  // request clears the speaker's words.
  if (given == nullptr || !given->is_array()) {
    return taken;
  }
  for (const auto& item : given->get_array()) {
    if (!item.is_string()) {
      continue;
    }
    const std::string_view raw = item.get_string();
    // Checked before fold_whitespace, so that a tab or line feed inside a phrase is still there to
    // be refused; trimming first spares white space at the ends.
    for (const auto& c : chars_of(trim_white_space(raw))) {
      if (is_refused_in_word(c.code)) {
        return std::unexpected(
            failure_reply(400, "bad_word", "Put one word or phrase per line, without commas."));
      }
    }
    std::string word = fold_whitespace(raw);
    if (word.empty()) {
      continue;
    }
    // Measured after folding: 60 units pass and 61 are refused, which is why the message says
    // "under 61".
    if (utf16_length(word) > longest_own_word) {
      return std::unexpected(
          failure_reply(400, "word_too_long",
                        fmt::format("Keep each word under {} characters: \"{}…\" is longer.",
                                    longest_own_word + 1, first_chars(word, 20))));
    }
    std::string key = lower_case(word);
    // A word repeated in another case is dropped and the first spelling stays: "Redis", "redis"
    // keeps "Redis".
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      continue;
    }
    keys.push_back(std::move(key));
    taken.push_back(std::move(word));
  }
  // Counted after blanks and repeats are gone, so 201 lines with one repeat still pass.
  if (taken.size() > most_own_words) {
    return std::unexpected(failure_reply(400, "too_many_words",
                                         fmt::format("Keep at most {} words.", most_own_words)));
  }
  return taken;
}

SpeechReply forget_pairs(const std::filesystem::path& path, const json::value& params) {
  const json::value* pair = params.is_object() ? params.get_object().if_contains("pair") : nullptr;
  {
    std::lock_guard lock(file_lock());
    LocalFile file = load_vocabulary(path);
    const auto before = file.pairs.size();
    // A string `pair` removes the pair with that id; without one, every pair goes. The own words
    // stay either way.
    if (pair != nullptr && pair->is_string()) {
      std::erase_if(file.pairs, [&](const Pair& each) { return each.id == pair->get_string(); });
    } else {
      file.pairs.clear();
    }
    // An unknown id changes nothing, so nothing is written, and the caller still gets the normal
    // reply.
    if (file.pairs.size() != before) {
      if (auto saved = save_vocabulary(path, file); !saved) {
        return failure_reply(500, "io", saved.error());
      }
    }
  }
  return local_vocabulary_reply(path);
}

SpeechReply replace_own_words(const std::filesystem::path& path, const json::value& params) {
  // Checked before the file is touched, so a refused list leaves the stored words as they were.
  auto words = own_words_of(params);
  if (!words) {
    return std::move(words.error());
  }
  {
    std::lock_guard lock(file_lock());
    LocalFile file = load_vocabulary(path);
    file.words = std::move(*words);
    if (auto saved = save_vocabulary(path, file); !saved) {
      return failure_reply(
          500, "io", fmt::format("the dictation words could not be saved: {}", saved.error()));
    }
  }
  return local_vocabulary_reply(path);
}

} // namespace

// Accepts an object with optional `words` and `pairs`, or an array of up to two items, words then
// pairs. A missing part counts as empty, so an empty object or array reads as an empty vocabulary,
// but a single bad element refuses the whole text.
std::optional<LocalFile> read_vocabulary_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) {
    return std::nullopt;
  }
  LocalFile file;
  const json::value none = json::array{};
  const json::value* words = &none;
  const json::value* pairs = &none;
  if (parsed->is_object()) {
    const auto& object = parsed->get_object();
    if (const auto* found = object.if_contains("words")) {
      words = found;
    }
    if (const auto* found = object.if_contains("pairs")) {
      pairs = found;
    }
  } else if (parsed->is_array() && parsed->get_array().size() <= 2) {
    const auto& items = parsed->get_array();
    words = items.size() > 0 ? &items[0] : &none;
    pairs = items.size() > 1 ? &items[1] : &none;
  } else {
    return std::nullopt;
  }
  if (!read_list(*words, file.words, text_of) || !read_list(*pairs, file.pairs, read_pair)) {
    return std::nullopt;
  }
  return file;
}

std::string vocabulary_text(const LocalFile& file) {
  json::array words(file.words.begin(), file.words.end());
  json::array pairs;
  for (const auto& pair : file.pairs) {
    pairs.push_back(pair_json(pair));
  }
  return pretty_json(json::object{{"words", std::move(words)}, {"pairs", std::move(pairs)}});
}

LocalFile load_vocabulary(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) {
    return {};
  }
  return read_vocabulary_text(*bytes).value_or(LocalFile{});
}

std::expected<void, std::string> save_vocabulary(const std::filesystem::path& path,
                                                 const LocalFile& file) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(error.message());
  }
  return base::write_file_atomic(path, vocabulary_text(file), 0600);
}

std::string merge_learned_pairs(const std::filesystem::path& path,
                                std::span<const Correction> corrections) {
  if (corrections.empty()) {
    return "local";
  }
  std::lock_guard lock(file_lock());
  // One time for the whole batch: pairs touched together compare equal, and the stable sort keeps
  // their order in the list.
  const std::uint64_t now = now_ms();
  LocalFile file = load_vocabulary(path);
  for (const auto& correction : corrections) {
    learn_one(file.pairs, correction, now);
  }
  // Sorted before the cut, so the pairs dropped beyond 200 are those with the oldest last_at.
  sort_latest_first(file.pairs);
  if (file.pairs.size() > most_local_pairs) {
    file.pairs.resize(most_local_pairs);
  }
  return save_vocabulary(path, file) ? "local" : "dropped";
}

SpeechReply local_vocabulary_reply(const std::filesystem::path& path) {
  LocalFile file = load_vocabulary(path);
  // The order in the file is not relied on; this sort changes only the copy in memory.
  sort_latest_first(file.pairs);
  json::array pairs;
  for (const auto& pair : file.pairs) {
    pairs.push_back(pair_json(pair));
  }
  return ok_reply(json::object{{"team", nullptr},
                               {"mine", json::array(file.words.begin(), file.words.end())},
                               {"pairs", std::move(pairs)},
                               {"canEdit", false},
                               {"where", "local"}});
}

SpeechReply edit_local_vocabulary(const std::filesystem::path& path, std::string_view kind,
                                  const json::value& params) {
  if (kind == "forget") {
    return forget_pairs(path, params);
  }
  if (kind == "my-words") {
    return replace_own_words(path, params);
  }
  return failure_reply(403, "signed_out",
                       in_language("登录 Solvance 账号后才能和团队共用词汇",
                                   "Sign in to Solvance to share words with a team."));
}

} // namespace lanternix::speech
