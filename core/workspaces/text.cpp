/*
 * Trims user text, builds UUIDs from random or given bytes, and checks ids that callers choose.
 * new_id gets its bytes from libsodium and its text from uuid_text, while check_id turns a failed
 * is_safe_id into an error.
 */
#include "core/workspaces/text.hpp"

#include "engines/sql/chars.hpp"

#include <array>
#include <sodium.h>

namespace lanternix::core {

namespace {

// Plain ASCII ranges, so each byte of a multi-byte UTF-8 character is refused whatever the locale.
bool is_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

} // namespace

std::optional<std::string> trimmed_text(const boost::json::value& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string_view trimmed = engines::trim_white_space(value.get_string());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string uuid_text(std::array<unsigned char, 16> bytes, unsigned char version) {
  // The high half of byte 6 becomes the version: 0xAB with version 4 gives 0x4B. Byte 8 keeps its
  // low six bits, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_id() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return uuid_text(bytes, 4);
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_length || id == "." || id == "..") {
    return false;
  }
  for (char c : id) {
    if (!is_id_character(c)) {
      return false;
    }
  }
  return true;
}

Rpc<void> check_id(std::string_view id) {
  if (is_safe_id(id)) {
    return {};
  }
  return std::unexpected(bilingual_error("bad_request", "id 不合法", "Invalid id"));
}

} // namespace lanternix::core
