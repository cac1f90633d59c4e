// xlsb: the zip package of xlsx with its parts written as BIFF12 records (a 7-bit varint type
// and size, then the payload). The workbook part lists the sheets (BrtBundleSh), the shared
// strings are BrtSSTItem records, and a sheet is row headers (BrtRowHdr) followed by cells.

#include "agent/attachments/binary_cells.hpp"
#include "agent/attachments/ooxml.hpp"
#include "agent/attachments/workbook.hpp"
#include "agent/attachments/zip_archive.hpp"

#include <fmt/format.h>
#include <functional>
#include <optional>

namespace lanternix::agent::attachments {

namespace {

// Reads a binary workbook in two stages. open_xlsb walks the workbook part for sheet names and
// relationship ids, resolves the ids to members and hands the result to XlsbWorkbook, which
// decodes a sheet only when read_sheet asks for it. Both rely on read_records, which cuts a
// member's pieces into records and passes each payload to a visitor. A payload is a view into a
// buffer that changes afterwards, so it holds only during that call. Shared strings are pooled
// before the first sheet's cells, which refer to them by index.
constexpr std::uint32_t largest_record = 16u << 20;

// Values are decoded type numbers, not raw bytes: bundle_sheet is stored as 9C 01, which gives
// 0x1C + (1 << 7) = 0x9C. cell_rk through formula_error must stay contiguous, because read_sheet
// picks out cells by that range.
enum Record : std::uint32_t {
  row_header = 0x00,
  cell_blank = 0x01,
  cell_rk = 0x02,
  cell_error = 0x03,
  cell_bool = 0x04,
  cell_real = 0x05,
  cell_text = 0x06,
  cell_shared = 0x07,
  formula_text = 0x08,
  formula_number = 0x09,
  formula_bool = 0x0A,
  formula_error = 0x0B,
  shared_item = 0x13,
  bundle_sheet = 0x9C,
};

std::unexpected<std::string> xlsb_error(std::string_view text) {
  return std::unexpected(fmt::format("Xlsb error: {}", text));
}

using RecordVisitor = std::function<bool(std::uint32_t type, std::string_view payload)>;

// Streams the records of a member; the visitor answers false to stop.
std::expected<void, std::string> read_records(ZipArchive& zip, const std::string& member,
                                              const RecordVisitor& visit) {
  // Holds bytes not yet consumed, since a record can straddle two pieces.
  std::string pending;
  std::optional<std::string> failure;
  bool stopped = false;
  auto read = zip.read(member, [&](std::string_view piece) {
    pending.append(piece);
    std::size_t at = 0;
    while (true) {
      // i scouts ahead while at moves only past a fully visited record, so breaking out midway
      // leaves the whole record, header included, to be parsed again when more bytes arrive.
      std::size_t i = at;
      std::uint32_t type = 0, size = 0;
      bool complete = false;
      for (int k = 0; k < 2 && i < pending.size(); ++k) {
        const auto b = static_cast<unsigned char>(pending[i++]);
        type |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        break;
      }
      complete = false;
      // Low seven bits come first: size bytes 80 02 give 0 + (2 << 7) = 256.
      for (int k = 0; k < 4 && i < pending.size(); ++k) {
        const auto b = static_cast<unsigned char>(pending[i++]);
        size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        break;
      }
      // Four size bytes can claim almost 256 MiB, and pending would have to grow to hold it all.
      // Exactly 16 MiB still passes.
      if (size > largest_record) {
        failure = fmt::format("{}: a record of {} bytes", member, size);
        return false;
      }
      if (pending.size() - i < size) {
        break;
      }
      if (!visit(type, std::string_view(pending).substr(i, size))) {
        stopped = true;
        return false;
      }
      at = i + size;
    }
    // Trimmed once per piece rather than per record, so the remaining bytes are moved only once.
    pending.erase(0, at);
    return true;
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  // The callback can answer only true or false, so the message for an oversized record travels out
  // through failure.
  if (failure) {
    return std::unexpected(*failure);
  }
  (void)stopped;
  return {};
}

// XLWideString: a 32-bit count of UTF-16 units, then the units.
std::string wide_string(ByteReader& in) {
  const auto count = in.get<std::uint32_t>();
  std::string text;
  // All ones marks a null string, not a length, and reads as empty text.
  if (count == 0xFFFFFFFF) {
    return text;
  }
  // Widened before doubling, because a 32-bit product would wrap for counts from 0x80000000 up.
  append_utf16le(text, in.bytes(static_cast<std::size_t>(count) * 2));
  return text;
}

class XlsbWorkbook : public PackageWorkbook {
public:
  using PackageWorkbook::PackageWorkbook;

  std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) override {
    if (!strings_loaded_ && zip_->has(strings_member_)) {
      auto loaded = read_records(*zip_, strings_member_, [&](std::uint32_t type, std::string_view p) {
        if (type == shared_item) {
          ByteReader in{p};
          in.get<std::uint8_t>(); // flags: rich runs and phonetic data follow the text
          strings_.add(wide_string(in));
        }
        return true;
      });
      if (!loaded) {
        return xlsb_error(loaded.error());
      }
    }
    // Also set when there is no shared strings member, so later sheets skip the lookup.
    strings_loaded_ = true;
    const auto& sheet = sheets_.at(index);
    if (sheet.member.empty() || !zip_->has(sheet.member)) {
      return xlsb_error(fmt::format("no worksheet for sheet {}", sheet.name));
    }
    // Cell records carry only their column, so the row of the last header applies to the cells
    // after it.
    std::uint64_t row = 0;
    auto read = read_records(*zip_, sheet.member, [&](std::uint32_t type, std::string_view p) {
      ByteReader in{p};
      if (type == row_header) {
        row = in.get<std::uint32_t>();
        return true;
      }
      // Blank cells fall below the range and are dropped, as they hold formatting but no value.
      if (type < cell_rk || type > formula_error) {
        return true;
      }
      const std::uint64_t column = in.get<std::uint32_t>();
      in.get<std::uint32_t>(); // style and flags
      // Outside the wanted rows a bare true marks the cell as filled, and its value is not
      // decoded.
      if (!cells.wants(row)) {
        cells.add(row, column, CellValue(true));
        return true;
      }
      CellValue value;
      // A formula record starts with its cached result in the same layout as the plain cell, so
      // each pair shares a case and the formula bytes behind it stay unread.
      switch (type) {
      case cell_rk:
        value = rk_value(in.get<std::uint32_t>());
        break;
      case cell_error:
      case formula_error:
        value = ErrorCell{error_code_text(in.get<std::uint8_t>())};
        break;
      case cell_bool:
      case formula_bool:
        value = in.get<std::uint8_t>() != 0;
        break;
      case cell_real:
      case formula_number:
        value = in.get<double>();
        break;
      case cell_text:
      case formula_text:
        value = wide_string(in);
        break;
      case cell_shared: {
        const auto i = in.get<std::uint32_t>();
        // An index outside the pool leaves value at its default, and the cell is still added.
        if (i < strings_.size()) {
          value = std::string(strings_.at(i));
        }
        break;
      }
      }
      // A malformed cell is skipped on its own, and the rest of the sheet is still read.
      if (!in.bad) {
        cells.add(row, column, value);
      }
      return true;
    });
    if (!read) {
      return xlsb_error(read.error());
    }
    return {};
  }

};

} // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::unique_ptr<ZipArchive> zip) {
  const std::string part = "xl/workbook.bin";
  std::vector<std::pair<std::string, std::string>> listed; // name, relationship id
  auto read = read_records(*zip, part, [&](std::uint32_t type, std::string_view p) {
    if (type == bundle_sheet) {
      ByteReader in{p};
      in.get<std::uint32_t>(); // visibility: hidden sheets are listed too
      in.get<std::uint32_t>(); // tab id
      // The id precedes the name in the record, so the two reads must stay separate statements in
      // this order.
      std::string id = wide_string(in);
      std::string name = wide_string(in);
      listed.emplace_back(std::move(name), std::move(id));
    }
    return true;
  });
  if (!read) {
    return xlsb_error(read.error());
  }
  const auto rels = read_relationships(*zip, part);
  std::vector<SheetEntry> sheets;
  for (auto& [name, id] : listed) {
    const auto found = rels.find(id);
    // A sheet whose id has no relationship keeps its place with an empty member. Positions thus
    // still match the workbook's order, and read_sheet reports the error for that sheet alone.
    sheets.push_back({name, found == rels.end() ? "" : found->second.target});
  }
  std::string strings = shared_strings_member(rels, "xl/sharedStrings.bin");
  return std::make_unique<XlsbWorkbook>(std::move(zip), std::move(sheets), std::move(strings));
}

} // namespace lanternix::agent::attachments
