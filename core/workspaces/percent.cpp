/*
 * Clips texts and JSON values to a bounded length without splitting a UTF-8 character. One scan
 * finds the byte where a cut falls, or that none is needed, and both public functions build on it.
 * Strings are measured in characters, every other kind of value by its compact JSON text.
 */
#include "core/workspaces/percent.hpp"

#include "base/json_text.hpp"

#include <optional>

namespace lanternix::core {

namespace {

bool starts_character(unsigned char c) {
  return (c & 0xC0) != 0x80;
}

// The byte length of the first `limit` characters, or none when the text has no more than that.
std::optional<std::size_t> cut_after(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (starts_character(static_cast<unsigned char>(text[at]))) {
      // Tested before counting, so the cut is the first byte of the character after the limit:
      // with limit 2, "abc" is cut at byte 2, while "ab" ends the loop uncut.
      if (seen == limit) {
        return at;
      }
      ++seen;
    }
  }
  return std::nullopt;
}

constexpr std::size_t text_clip_chars = 400;
constexpr std::size_t json_clip_bytes = 2000;
constexpr std::string_view ellipsis = "…";

} // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
  auto cut = cut_after(text, limit);
  if (!cut) {
    return std::string(text);
  }
  std::string out(text.substr(0, *cut));
  out += ellipsis;
  return out;
}

boost::json::value clip_json_value(const boost::json::value& value) {
  if (value.is_string()) {
    std::string_view text = value.get_string();
    if (cut_after(text, text_clip_chars)) {
      return boost::json::value(truncate_chars(text, text_clip_chars));
    }
    return value;
  }
  std::string compact = base::to_json_text(value);
  // The threshold is in bytes but the clip in characters: 2100 bytes holding 1500 characters come
  // back as a text with nothing cut off.
  if (compact.size() <= json_clip_bytes) {
    return value;
  }
  return boost::json::value(truncate_chars(compact, json_clip_bytes));
}

} // namespace lanternix::core
