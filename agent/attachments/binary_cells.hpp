// What the two binary formats (xlsb's BIFF12 and xls's BIFF8) share: little-endian reads that
// never pass the end, UTF-16 and Latin-1 text to UTF-8, RK numbers and error codes.
#pragma once

#include "agent/attachments/sheet_text.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lanternix::agent::attachments {

// A read position over bytes; reads past the end give zeros and set `bad`.
struct ByteReader {
  std::string_view data;
  std::size_t at = 0;
  bool bad = false;

  std::size_t left() const { return at <= data.size() ? data.size() - at : 0; }
  bool take(void* out, std::size_t n) {
    if (left() < n) {
      std::memset(out, 0, n);
      bad = true;
      at = data.size();
      return false;
    }
    std::memcpy(out, data.data() + at, n);
    at += n;
    return true;
  }
  template <typename T> T get() {
    T value{};
    take(&value, sizeof value); // little-endian host
    return value;
  }
  std::string_view bytes(std::size_t n) {
    if (left() < n) {
      bad = true;
      at = data.size();
      return {};
    }
    auto piece = data.substr(at, n);
    at += n;
    return piece;
  }
};

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
void append_utf16le(std::string& out, std::string_view units);
// Latin-1 bytes (BIFF8's compressed strings) to UTF-8.
void append_latin1(std::string& out, std::string_view bytes);

// An RK number: an integer when it is one, else a double.
CellValue rk_value(std::uint32_t rk);

// The text of a BIFF error code, "#N/A" for unknown ones.
std::string error_code_text(std::uint8_t code);

} // namespace lanternix::agent::attachments
