/*
 * Converts the text, numbers and error codes of binary workbook cells into UTF-8 and cell values,
 * without keeping any state between calls.
 */
#include "agent/attachments/binary_cells.hpp"

#include "base/utf8.hpp"

namespace lanternix::agent::attachments {

void append_utf16le(std::string& out, std::string_view units) {
  const std::size_t n = units.size() / 2;
  const auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(units[2 * i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(units[2 * i + 1])) << 8;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = unit(i);
    // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. An odd last byte is ignored.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      base::append_utf8(out, 0xFFFD);
    } else {
      base::append_utf8(out, u);
    }
  }
}

void append_latin1(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    base::append_utf8(out, static_cast<unsigned char>(c));
  }
}

// Bit 0 means the value is stored times 100, bit 1 that it is an integer. 49383 is 12345 with both
// bits set, so it gives 123.45; the signed shift keeps negative numbers negative.
CellValue rk_value(std::uint32_t rk) {
  const bool times_100 = rk & 1;
  if (rk & 2) {
    const std::int64_t n = static_cast<std::int32_t>(rk) >> 2;
    if (!times_100) {
      return n;
    }
    if (n % 100 == 0) {
      return n / 100;
    }
    return static_cast<double>(n) / 100;
  }
  // Without bit 1, the upper 30 bits are the top of a double whose other bits are zero.
  const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return times_100 ? d / 100 : d;
}

std::string error_code_text(std::uint8_t code) {
  switch (code) {
  case 0x00:
    return "#NULL!";
  case 0x07:
    return "#DIV/0!";
  case 0x0F:
    return "#VALUE!";
  case 0x17:
    return "#REF!";
  case 0x1D:
    return "#NAME?";
  case 0x24:
    return "#NUM!";
  case 0x2B:
    return "#DATA!";
  default:
    return "#N/A";
  }
}

} // namespace lanternix::agent::attachments
