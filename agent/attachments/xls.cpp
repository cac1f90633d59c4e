// xls: BIFF8 records in the "Workbook" stream of an OLE2 compound file, or the older BIFF5 ones
// (Excel 5 to 95) in its "Book" stream.
//
// The compound file is read through its sector allocation table (and the mini table for small
// streams), every chain bounded by the sectors the file really holds, so that what a stream
// costs never exceeds the file's own size whatever its tables claim. The workbook globals give the
// sheets (BOUNDSHEET, hidden ones too) and the shared strings (SST with its CONTINUE records, a
// string may break across them); each sheet's substream gives its cells. Dates stay the serial
// numbers they are stored as. BIFF5 has no shared strings: its texts are bytes of the workbook's
// code page (its CODEPAGE record), turned into UTF-8 here.

#include "agent/attachments/binary_cells.hpp"
#include "agent/attachments/ooxml.hpp"
#include "agent/attachments/workbook.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <unicode/ucnv.h>
#include <vector>

namespace lanternix::agent::attachments {

namespace {

constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;
constexpr std::uint32_t free_sector = 0xFFFFFFFF;

std::unexpected<std::string> xls_error(std::string_view text) {
  return std::unexpected(fmt::format("Xls error: {}", text));
}

class CompoundFile {
public:
  static std::expected<std::string, std::string> workbook_stream(std::string_view bytes) {
    CompoundFile file(bytes);
    return file.find_workbook();
  }

private:
  explicit CompoundFile(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    if (at + 4 <= bytes_.size()) {
      std::memcpy(&v, bytes_.data() + at, 4);
    }
    return v;
  }
  std::uint16_t u16(std::size_t at) const {
    std::uint16_t v = 0;
    if (at + 2 <= bytes_.size()) {
      std::memcpy(&v, bytes_.data() + at, 2);
    }
    return v;
  }
  std::string_view sector(std::uint32_t n) const {
    const std::size_t at = (static_cast<std::size_t>(n) + 1) << shift_;
    if (at >= bytes_.size()) {
      return {};
    }
    return bytes_.substr(at, std::min<std::size_t>(sector_size(), bytes_.size() - at));
  }
  std::size_t sector_size() const { return std::size_t{1} << shift_; }
  std::size_t sector_count() const { return bytes_.size() >> shift_; }

  // The first `size` bytes of a chain. A chain that visits more sectors than `available` (the
  // sectors that exist) repeats one, so neither a looping chain nor a size beyond what the
  // sectors hold can make it allocate more than the file.
  std::expected<std::string, std::string>
  chain(std::uint32_t start, const std::vector<std::uint32_t>& table, std::size_t unit,
        std::string_view (CompoundFile::*get)(std::uint32_t) const, std::uint64_t size,
        std::size_t available) const {
    if (size > static_cast<std::uint64_t>(available) * unit) {
      return std::unexpected(std::string("a stream is larger than the file"));
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    std::size_t steps = 0;
    for (std::uint32_t n = start; n != end_of_chain && out.size() < size;) {
      if (n >= table.size() || ++steps > available) {
        return std::unexpected(std::string("damaged sector chain"));
      }
      const auto piece = (this->*get)(n);
      out.append(piece.substr(0, std::min<std::size_t>({piece.size(), unit, size - out.size()})));
      n = table[n];
    }
    if (out.size() < size) {
      return std::unexpected(std::string("stream shorter than its size"));
    }
    return out;
  }

  // The sectors after the header (the last one may be cut short); sector n starts at (n + 1)
  // sectors.
  std::size_t file_sectors() const { return ((bytes_.size() + sector_size() - 1) >> shift_) - 1; }
  std::size_t mini_sectors() const { return (mini_stream_.size() + 63) / 64; }

  std::string_view mini_sector(std::uint32_t n) const {
    const std::size_t at = static_cast<std::size_t>(n) * 64;
    if (at >= mini_stream_.size()) {
      return {};
    }
    return std::string_view(mini_stream_).substr(at, 64);
  }

  std::expected<std::string, std::string> find_workbook() {
    if (bytes_.size() < 512) {
      return std::unexpected(std::string("file too short"));
    }
    shift_ = u16(0x1E);
    if (shift_ != 9 && shift_ != 12) {
      return std::unexpected(std::string("bad sector size"));
    }
    // The allocation table: its sectors are listed in the header, then in DIFAT sectors.
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109; ++i) {
      const auto s = u32(0x4C + 4 * i);
      if (s != free_sector) {
        fat_sectors.push_back(s);
      }
    }
    std::uint32_t difat = u32(0x44);
    for (std::size_t hops = 0; difat != end_of_chain && difat != free_sector; ++hops) {
      if (hops > sector_count() || fat_sectors.size() > sector_count()) {
        return std::unexpected(std::string("damaged allocation list"));
      }
      const auto s = sector(difat);
      const std::size_t per = sector_size() / 4 - 1;
      for (std::size_t i = 0; i < per && 4 * i + 4 <= s.size(); ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, s.data() + 4 * i, 4);
        if (v != free_sector) {
          fat_sectors.push_back(v);
        }
      }
      if (s.size() < sector_size()) {
        break;
      }
      std::memcpy(&difat, s.data() + sector_size() - 4, 4);
    }
    if (fat_sectors.size() > sector_count()) {
      return std::unexpected(std::string("damaged allocation table"));
    }
    for (const auto s : fat_sectors) {
      const auto piece = sector(s);
      for (std::size_t i = 0; 4 * i + 4 <= piece.size(); ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, piece.data() + 4 * i, 4);
        fat_.push_back(v);
      }
    }
    auto directory = read_to_end(u32(0x30));
    if (!directory || directory->size() < 128) {
      return std::unexpected(std::string("no directory"));
    }
    const std::uint32_t cutoff = u32(0x38);
    std::uint32_t root_start = 0;
    std::uint64_t root_size = 0;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> workbook;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> biff5_book;
    for (std::size_t at = 0; at + 128 <= directory->size(); at += 128) {
      const std::string_view entry = std::string_view(*directory).substr(at, 128);
      std::uint16_t name_bytes = 0;
      std::memcpy(&name_bytes, entry.data() + 0x40, 2);
      std::string name;
      append_utf16le(name, entry.substr(0, std::min<std::size_t>(name_bytes, 64)));
      while (!name.empty() && name.back() == '\0') {
        name.pop_back();
      }
      const auto type = static_cast<unsigned char>(entry[0x42]);
      std::uint32_t start = 0, size = 0;
      std::memcpy(&start, entry.data() + 0x74, 4);
      std::memcpy(&size, entry.data() + 0x78, 4);
      if (type == 5) {
        root_start = start;
        root_size = size;
      } else if (type == 2 && name == "Workbook") {
        workbook.emplace(start, size);
      } else if (type == 2 && name == "Book") {
        biff5_book.emplace(start, size);
      }
    }
    if (!workbook) {
      workbook = biff5_book;
    }
    if (!workbook) {
      return std::unexpected(std::string("no Workbook stream"));
    }
    if (workbook->second >= cutoff) {
      return chain(workbook->first, fat_, sector_size(), &CompoundFile::sector, workbook->second,
                   file_sectors());
    }
    // A small stream lives in the mini stream, itself a chain of the root entry.
    auto mini =
        chain(root_start, fat_, sector_size(), &CompoundFile::sector, root_size, file_sectors());
    if (!mini) {
      return std::unexpected(mini.error());
    }
    mini_stream_ = std::move(*mini);
    auto mini_table = chain(u32(0x3C), fat_, sector_size(), &CompoundFile::sector,
                            static_cast<std::uint64_t>(u32(0x40)) * sector_size(), file_sectors());
    if (!mini_table) {
      return std::unexpected(mini_table.error());
    }
    std::vector<std::uint32_t> mini_fat(mini_table->size() / 4);
    if (!mini_fat.empty()) {
      std::memcpy(mini_fat.data(), mini_table->data(), mini_fat.size() * 4);
    }
    return chain(workbook->first, mini_fat, 64, &CompoundFile::mini_sector, workbook->second,
                 mini_sectors());
  }

  std::expected<std::string, std::string> read_to_end(std::uint32_t start) const {
    std::string out;
    std::size_t steps = 0;
    for (std::uint32_t n = start; n != end_of_chain;) {
      if (n >= fat_.size() || ++steps > file_sectors()) {
        return std::unexpected(std::string("damaged directory chain"));
      }
      out.append(sector(n));
      n = fat_[n];
    }
    return out;
  }

  std::string_view bytes_;
  unsigned shift_ = 9;
  std::vector<std::uint32_t> fat_;
  std::string mini_stream_;
};

struct BiffRecord {
  std::uint16_t type;
  std::string_view data;
};

// The records of a stream from `at`, up to and including the next EOF.
std::vector<BiffRecord> records_from(std::string_view stream, std::size_t at) {
  std::vector<BiffRecord> out;
  while (at + 4 <= stream.size()) {
    std::uint16_t type = 0, length = 0;
    std::memcpy(&type, stream.data() + at, 2);
    std::memcpy(&length, stream.data() + at + 2, 2);
    at += 4;
    if (at + length > stream.size()) {
      break;
    }
    out.push_back({type, stream.substr(at, length)});
    at += length;
    if (type == 0x000A) { // EOF
      break;
    }
  }
  return out;
}

// Reads across the CONTINUE records that follow an SST: a string's characters resume after a
// new option byte that says whether they are compressed.
class ContinuedReader {
public:
  explicit ContinuedReader(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  bool done() const { return part_ >= parts_.size(); }

  std::uint8_t byte() {
    skip_ended();
    if (done()) {
      bad = true;
      return 0;
    }
    return static_cast<std::uint8_t>(parts_[part_][at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t low = byte();
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(low | (high << 8));
  }
  std::uint32_t u32() {
    std::uint32_t v = u16();
    return v | (static_cast<std::uint32_t>(u16()) << 16);
  }
  void skip(std::uint64_t n) {
    while (n > 0 && !done()) {
      skip_ended();
      if (done()) {
        break;
      }
      const std::size_t step = std::min<std::uint64_t>(n, parts_[part_].size() - at_);
      at_ += step;
      n -= step;
    }
  }
  // `count` characters, wide or not by `high`, re-read at every record boundary.
  std::string chars(std::size_t count, bool high) {
    std::string out;
    while (count > 0) {
      if (at_ >= current_size()) {
        ++part_;
        at_ = 0;
        if (done()) {
          bad = true;
          break;
        }
        high = static_cast<std::uint8_t>(parts_[part_][at_++]) & 1;
      }
      const std::size_t width = high ? 2 : 1;
      const std::size_t fit = std::min(count, (current_size() - at_) / width);
      if (fit == 0) {
        bad = true;
        break;
      }
      const auto piece = parts_[part_].substr(at_, fit * width);
      high ? append_utf16le(out, piece) : append_latin1(out, piece);
      at_ += fit * width;
      count -= fit;
    }
    return out;
  }
  bool bad = false;

private:
  std::size_t current_size() const { return done() ? 0 : parts_[part_].size(); }
  void skip_ended() {
    while (!done() && at_ >= parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0;
  std::size_t at_ = 0;
};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The converter of a Windows code page number as BIFF5 writes it; Windows-1252, the code page
// of Excel's western editions, when ICU knows the number under none of its names.
std::shared_ptr<UConverter> code_page_converter(std::uint16_t code_page) {
  // 32768 is how BIFF writes the Macintosh Roman page (ICU's 10000).
  const unsigned page = code_page == 0x8000 ? 10000 : code_page;
  const std::vector<std::string> names = {fmt::format("windows-{}", page),
                                          fmt::format("cp{}", page), "windows-1252"};
  for (const auto& name : names) {
    UErrorCode status = U_ZERO_ERROR;
    std::shared_ptr<UConverter> converter(ucnv_open(name.c_str(), &status), ConverterCloser{});
    if (U_SUCCESS(status) && converter) {
      return converter;
    }
  }
  return nullptr;
}

// How a workbook writes its texts: BIFF8 as Unicode strings (a count, an option byte that tells
// one- from two-byte characters, the characters), BIFF5 as a count and that many bytes of its
// code page.
class TextForm {
public:
  static TextForm unicode() { return TextForm(nullptr, false); }
  static TextForm code_page(std::uint16_t page) {
    return TextForm(code_page_converter(page), true);
  }

  // A string of one record, its count 8 or 16 bits wide.
  std::string read(ByteReader& in, bool short_count = false) const {
    const std::size_t count = short_count ? in.get<std::uint8_t>() : in.get<std::uint16_t>();
    std::string out;
    if (code_page_) {
      append_code_page(out, in.bytes(count));
      return out;
    }
    const bool high = in.get<std::uint8_t>() & 1;
    const auto bytes = in.bytes(count * (high ? 2 : 1));
    high ? append_utf16le(out, bytes) : append_latin1(out, bytes);
    return out;
  }

private:
  TextForm(std::shared_ptr<UConverter> converter, bool byte_strings)
      : converter_(std::move(converter)), code_page_(byte_strings) {}

  // Malformed bytes become U+FFFD: one odd byte must not cost the cell.
  void append_code_page(std::string& out, std::string_view bytes) const {
    if (!converter_) {
      append_latin1(out, bytes);
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::u16string wide(bytes.size() + 1, u'\0');
    const int32_t length =
        ucnv_toUChars(converter_.get(), wide.data(), static_cast<int32_t>(wide.size()),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) {
      append_latin1(out, bytes);
      return;
    }
    append_utf16le(out, std::string_view(reinterpret_cast<const char*>(wide.data()),
                                         static_cast<std::size_t>(length) * 2));
  }

  std::shared_ptr<UConverter> converter_;
  bool code_page_ = false;
};

struct SheetInfo {
  std::string name;
  std::uint32_t offset;
};

class XlsWorkbook : public Workbook {
public:
  XlsWorkbook(std::string stream, std::vector<SheetInfo> sheets, StringPool strings, TextForm texts)
      : stream_(std::move(stream)), sheets_(std::move(sheets)), strings_(std::move(strings)),
        texts_(std::move(texts)) {}

  std::vector<std::string> sheet_names() const override { return names_of(sheets_); }

  std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) override {
    const auto records = records_from(stream_, sheets_.at(index).offset);
    if (records.empty() || records.front().type != 0x0809) {
      return xls_error(fmt::format("no sheet data for {}", sheets_[index].name));
    }
    bool pending_string = false;
    std::uint64_t pending_row = 0, pending_column = 0;
    for (const auto& record : records) {
      ByteReader in{record.data};
      if (record.type == 0x0207 && pending_string) { // STRING after a text formula
        pending_string = false;
        cells.add(pending_row, pending_column, texts_.read(in));
        continue;
      }
      pending_string = false;
      if (record.type == 0x00BD) { // MULRK
        const std::uint64_t row = in.get<std::uint16_t>();
        std::uint64_t column = in.get<std::uint16_t>();
        while (in.left() >= 8) {
          in.get<std::uint16_t>();
          cells.add(row, column++, rk_value(in.get<std::uint32_t>()));
        }
        continue;
      }
      const bool cell = record.type == 0x0203 || record.type == 0x027E || record.type == 0x00FD ||
                        record.type == 0x0204 || record.type == 0x00D6 ||
                        record.type == 0x0205 || record.type == 0x0006;
      if (!cell) {
        continue;
      }
      const std::uint64_t row = in.get<std::uint16_t>();
      const std::uint64_t column = in.get<std::uint16_t>();
      in.get<std::uint16_t>(); // format
      CellValue value;
      switch (record.type) {
      case 0x0203: // NUMBER
        value = in.get<double>();
        break;
      case 0x027E: // RK
        value = rk_value(in.get<std::uint32_t>());
        break;
      case 0x00FD: { // LABELSST
        const auto i = in.get<std::uint32_t>();
        if (i < strings_.size()) {
          value = std::string(strings_.at(i));
        }
        break;
      }
      case 0x0204: // LABEL
      case 0x00D6: // RSTRING
        value = texts_.read(in);
        break;
      case 0x0205: { // BOOLERR
        const auto v = in.get<std::uint8_t>();
        const bool error = in.get<std::uint8_t>() != 0;
        value = error ? CellValue(ErrorCell{error_code_text(v)}) : CellValue(v != 0);
        break;
      }
      case 0x0006: { // FORMULA: its cached result
        const auto result = in.bytes(8);
        if (result.size() == 8 && static_cast<unsigned char>(result[6]) == 0xFF &&
            static_cast<unsigned char>(result[7]) == 0xFF) {
          const auto kind = static_cast<unsigned char>(result[0]);
          const auto v = static_cast<std::uint8_t>(result[2]);
          if (kind == 0) {
            pending_string = true;
            pending_row = row;
            pending_column = column;
          } else if (kind == 1) {
            value = v != 0;
          } else if (kind == 2) {
            value = ErrorCell{error_code_text(v)};
          } else if (kind == 3) {
            value = std::string();
          }
        } else if (result.size() == 8) {
          double d = 0;
          std::memcpy(&d, result.data(), 8);
          value = d;
        }
        break;
      }
      }
      if (!in.bad) {
        cells.add(row, column, value);
      }
    }
    return {};
  }

private:
  std::string stream_;
  std::vector<SheetInfo> sheets_;
  StringPool strings_;
  TextForm texts_;
};

constexpr std::uint16_t biff5_version = 0x0500;

// The globals' CODEPAGE; Windows-1252 when the workbook names none.
std::uint16_t workbook_code_page(const std::vector<BiffRecord>& globals) {
  for (const auto& record : globals) {
    if (record.type == 0x0042) {
      ByteReader in{record.data};
      const auto page = in.get<std::uint16_t>();
      return in.bad ? 1252 : page;
    }
  }
  return 1252;
}

} // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_xls(std::string_view bytes) {
  auto stream = CompoundFile::workbook_stream(bytes);
  if (!stream) {
    return xls_error(stream.error());
  }
  const auto globals = records_from(*stream, 0);
  if (globals.empty() || globals.front().type != 0x0809) {
    return xls_error("the Workbook stream does not start with a BOF record");
  }
  ByteReader bof{globals.front().data};
  const TextForm texts = bof.get<std::uint16_t>() == biff5_version
                             ? TextForm::code_page(workbook_code_page(globals))
                             : TextForm::unicode();
  std::vector<SheetInfo> sheets;
  StringPool strings;
  for (std::size_t i = 0; i < globals.size(); ++i) {
    const auto& record = globals[i];
    ByteReader in{record.data};
    if (record.type == 0x002F) {
      return xls_error("the workbook is encrypted");
    }
    if (record.type == 0x0085) { // BOUNDSHEET
      const auto offset = in.get<std::uint32_t>();
      in.get<std::uint8_t>(); // visibility: hidden sheets are listed too
      in.get<std::uint8_t>(); // sheet type
      sheets.push_back({texts.read(in, true), offset});
    } else if (record.type == 0x00FC) { // SST and its CONTINUE records
      std::vector<std::string_view> parts{record.data};
      for (std::size_t j = i + 1; j < globals.size() && globals[j].type == 0x003C; ++j) {
        parts.push_back(globals[j].data);
      }
      ContinuedReader sst(std::move(parts));
      sst.u32(); // total references
      const std::uint32_t unique = sst.u32();
      for (std::uint32_t k = 0; k < unique && !sst.done() && !sst.bad; ++k) {
        const std::size_t count = sst.u16();
        const std::uint8_t options = sst.byte();
        const std::uint16_t runs = (options & 0x08) ? sst.u16() : 0;
        const std::uint32_t extra = (options & 0x04) ? sst.u32() : 0;
        strings.add(sst.chars(count, options & 1));
        sst.skip(static_cast<std::uint64_t>(runs) * 4 + extra);
      }
    }
  }
  return std::make_unique<XlsWorkbook>(std::move(*stream), std::move(sheets), std::move(strings),
                                       texts);
}

} // namespace lanternix::agent::attachments
