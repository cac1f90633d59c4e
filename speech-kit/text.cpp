/*
 * Cleans, measures, cuts and joins UTF-8 text. Most functions walk the text through one helper
 * that hands a callback the code point and its byte range, so pieces are cut at character
 * boundaries. Tag removal and joining look at single bytes instead, which works because the ASCII
 * characters they test for never occur inside a longer UTF-8 sequence. Functions that return views
 * point into the caller's text, which must outlive them.
 */
#include "speech-kit/text.hpp"

#include <array>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lanternix::speech {

namespace {

// Calls `each(code_point, begin, end)` for every character; bytes that are not UTF-8 count as
// one character each.
template <typename Each> void for_each_char(std::string_view text, Each&& each) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's macro counts in signed 32-bit offsets, so a text has to be shorter than 2 GiB.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t begin = at;
    UChar32 c = 0;
    // Moves `at` past the character, which is why `begin` is saved first, and gives a negative
    // code for malformed input.
    U8_NEXT(bytes, at, length, c);
    // The callback returns false to stop the walk early.
    if (!each(static_cast<std::uint32_t>(c < 0 ? 0xFFFD : c), static_cast<std::size_t>(begin),
              static_cast<std::size_t>(at))) {
      return;
    }
  }
}

bool is_latin_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_joining_punctuation(char c) {
  return std::string_view(".,!?;:").find(c) != std::string_view::npos;
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

} // namespace

// Kana, Hangul and full-width punctuation such as U+FF0C lie outside these ranges, so they do not
// make a text Chinese by themselves.
bool is_cjk_ideograph(std::uint32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF);
}

bool contains_cjk(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](std::uint32_t c, std::size_t, std::size_t) {
    // Overwriting the flag at each character is right only because the walk stops at the first
    // hit.
    found = is_cjk_ideograph(c);
    return !found;
  });
  return found;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string fold_whitespace(std::string_view text) {
  std::string out;
  // A gap is remembered and written only once another character follows, so white space at the end
  // leaves nothing behind; the check for an empty output does the same for the start.
  bool gap = false;
  for_each_char(text, [&](std::uint32_t c, std::size_t begin, std::size_t end) {
    if (is_white_space(c)) {
      gap = true;
      return true;
    }
    if (gap && !out.empty()) {
      out += ' ';
    }
    gap = false;
    out.append(text.substr(begin, end - begin));
    return true;
  });
  return out;
}

std::string remove_tags(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    const std::size_t close = text.find('>', open + 1);
    // The name must have at least one character, so "<>" stays as it is.
    bool tag = close != std::string_view::npos && close > open + 1;
    for (std::size_t i = open + 1; tag && i < close; ++i) {
      tag = is_tag_char(text[i]);
    }
    if (tag) {
      out += ' ';
      at = close + 1;
    } else {
      // Only the '<' is passed over, so a tag that starts right after it is still found: "<<unk>"
      // becomes "< ".
      out += '<';
      at = open + 1;
    }
  }
  return out;
}

std::string lower_case(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language; Turkish rules, for
  // instance, would turn "I" into a dotless "ı".
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string clean_primary(std::string_view text) {
  // Tags go first because they leave spaces behind that folding must collapse: "<unk> Hello" ends
  // as "hello". Lower-casing earlier would also turn "<UNK>" into a tag.
  return lower_case(fold_whitespace(remove_tags(text)));
}

std::string tidy_heard(std::string_view text) {
  static constexpr std::string_view leading = "，。、；：？！,.;:?!";
  const std::string folded = fold_whitespace(text);
  // Starting at the end makes a text of nothing but punctuation come out empty.
  std::size_t start = folded.size();
  for_each_char(folded, [&](std::uint32_t c, std::size_t begin, std::size_t end) {
    const std::string_view character(folded.data() + begin, end - begin);
    if (is_white_space(c) || leading.find(character) != std::string_view::npos) {
      return true;
    }
    start = begin;
    return false;
  });
  return folded.substr(start);
}

std::string join_pieces(std::span<const std::string> texts) {
  std::string out;
  for (const auto& text : texts) {
    if (text.empty()) {
      continue;
    }
    if (!out.empty()) {
      const char last = out.back();
      const bool ascii_last = static_cast<unsigned char>(last) < 0x80;
      // "open" and "table" join as "open table", while "打开" and "table" join without a space.
      if (ascii_last && (is_latin_word_char(last) || is_joining_punctuation(last)) &&
          is_latin_word_char(text.front())) {
        out += ' ';
      }
    }
    out += text;
  }
  return out;
}

std::vector<TextChar> chars_of(std::string_view text) {
  std::vector<TextChar> out;
  for_each_char(text, [&](std::uint32_t c, std::size_t begin, std::size_t end) {
    out.push_back({c, text.substr(begin, end - begin)});
    return true;
  });
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // These start values cross over, so a text that is empty or all white space fails the test below
  // and gives an empty view.
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_char(text, [&](std::uint32_t c, std::size_t begin, std::size_t end) {
    if (!is_white_space(c)) {
      first = std::min(first, begin);
      last = end;
    }
    return true;
  });
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for_each_char(text, [&](std::uint32_t c, std::size_t, std::size_t) {
    units += c > 0xFFFF ? 2 : 1;
    return true;
  });
  return units;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(text, [&](std::uint32_t, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t cut = 0;
  std::size_t seen = 0;
  for_each_char(text, [&](std::uint32_t, std::size_t, std::size_t end) {
    // Testing before counting makes a count of zero give an empty view; a text shorter than
    // `count` is returned whole.
    if (seen == count) {
      return false;
    }
    ++seen;
    cut = end;
    return true;
  });
  return text.substr(0, cut);
}

} // namespace lanternix::speech
