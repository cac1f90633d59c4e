// xlsx and xlsm: the workbook part lists the sheets, its relationships name their members, the
// shared strings are read once into one pool, and each sheet's XML is streamed cell by cell up
// to the first row past the preview's window, and scanned for the used range after it
// (agent/attachments/sheet_scan.hpp).

#include "agent/attachments/ooxml.hpp"
#include "agent/attachments/sheet_scan.hpp"
#include "agent/attachments/workbook.hpp"
#include "agent/attachments/xml_stream.hpp"
#include "agent/attachments/zip_archive.hpp"

#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace lanternix::agent::attachments {

namespace {

// Turns XML parser events into cells. The two handlers work as small state machines: start raises
// a flag, text appends while it is up, and end lowers it and stores the finished item.
// XlsxWorkbook fills the string pool before the first sheet, because a cell of type s holds only
// an index into it. For each sheet, SheetHandler and SheetScan write to the same SheetCells, the
// first from parsed events and the second from the raw pieces.
std::unexpected<std::string> xlsx_error(std::string_view text) {
  return std::unexpected(fmt::format("Xlsx error: {}", text));
}

// <si> items: the text of every <t> outside phonetic runs, joined.
class SharedStringsHandler : public XmlHandler {
public:
  explicit SharedStringsHandler(StringPool& pool) : pool_(pool) {}
  void start(std::string_view name, const char**) override {
    if (name == "si") {
      // Cleared per item and not per text element, so rich runs join: "Net " and "total" become
      // "Net total".
      current_.clear();
    } else if (name == "rPh") {
      ++phonetic_;
    } else if (name == "t" && phonetic_ == 0) {
      in_text_ = true;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      // Added even when empty, because cells count positions in the pool and a skipped item would
      // shift every later index.
      pool_.add(current_);
    } else if (name == "rPh") {
      --phonetic_;
    } else if (name == "t") {
      in_text_ = false;
    }
  }
  void text(std::string_view piece) override {
    if (in_text_) {
      // A parser may deliver one text in several pieces, so this appends rather than assigns.
      current_.append(piece);
    }
  }

private:
  StringPool& pool_;
  std::string current_;
  int phonetic_ = 0;
  bool in_text_ = false;
};

// Builds one cell at a time: the opening c resets the buffers, text fills them, and the closing c
// hands them to finish_cell. The pool and cells are held by reference and must outlive the
// handler.
class SheetHandler : public XmlHandler {
public:
  SheetHandler(const StringPool& strings, SheetCells& cells) : strings_(strings), cells_(cells) {}

  void start(std::string_view name, const char** attrs) override {
    if (name == "row") {
      cursor_.start_row(attr_text(attrs, "r"));
      // Judged once at the row's start; wants_more then reports that no further events are needed.
      past_window_ = !cells_.wants(cursor_.row);
    } else if (name == "c") {
      in_cell_ = true;
      value_.clear();
      inline_text_.clear();
      has_value_ = false;
      const char* t = xml_attr(attrs, "t");
      // A cell without a t attribute is a number by the format's default.
      type_ = t ? t : "n";
      cursor_.start_cell(attr_text(attrs, "r"));
    } else if (in_cell_ && name == "v") {
      in_value_ = true;
      // Set by the element itself and not by its text, so an empty v still counts as a value here.
      has_value_ = true;
    } else if (in_cell_ && name == "is") {
      has_value_ = true;
    } else if (in_cell_ && name == "rPh") {
      ++phonetic_;
    } else if (in_cell_ && name == "t" && phonetic_ == 0) {
      in_inline_ = true;
    }
  }

  void end(std::string_view name) override {
    if (name == "c") {
      in_cell_ = false;
      // A cell with only a style, or a formula without a cached result, has neither v nor is and
      // is not stored.
      if (has_value_) {
        finish_cell();
      }
    } else if (name == "v") {
      in_value_ = false;
    } else if (name == "t") {
      in_inline_ = false;
    } else if (name == "rPh") {
      --phonetic_;
    }
  }

  // Formula text raises neither flag and is therefore ignored; only the cached result in v is
  // kept.
  void text(std::string_view piece) override {
    if (in_value_) {
      value_.append(piece);
    } else if (in_inline_) {
      inline_text_.append(piece);
    }
  }

  bool wants_more() const override { return !past_window_; }

private:
  // Gives an empty view for a missing attribute, since building a string_view from a null pointer
  // is undefined.
  static std::string_view attr_text(const char** attrs, std::string_view name) {
    const char* value = xml_attr(attrs, name);
    return value ? value : "";
  }

  void finish_cell() {
    // Checked again per cell, so cells that still arrive after the window has ended are only
    // marked as present.
    if (!cells_.wants(cursor_.row)) {
      // Past the rows a preview shows: only whether the cell holds something matters.
      if (counts_past_window(type_, value_.empty())) {
        cells_.add(cursor_.row, cursor_.column, CellValue(true));
      }
      return;
    }
    CellValue value;
    // The v text is a zero-based index: "12" takes the thirteenth pooled string. Text that is no
    // number, or an index past the pool, leaves the value at its default, and the cell is still
    // added.
    if (type_ == "s") {
      std::uint64_t index = 0;
      if (std::from_chars(value_.data(), value_.data() + value_.size(), index).ec == std::errc() &&
          index < strings_.size()) {
        value = std::string(strings_.at(index));
      }
    } else if (type_ == "b") {
      value = value_ == "1" || value_ == "true";
    } else if (type_ == "e") {
      value = ErrorCell{value_};
    } else if (type_ == "str" || type_ == "d") {
      // str is a formula's text result and d an ISO 8601 date; both stay as written.
      value = value_;
    } else if (type_ == "inlineStr") {
      value = inline_text_;
    } else if (!value_.empty()) {
      value = number_value(value_);
    }
    cells_.add(cursor_.row, cursor_.column, value);
  }

  const StringPool& strings_;
  SheetCells& cells_;
  CellCursor cursor_;
  std::string type_, value_, inline_text_;
  bool in_cell_ = false, in_value_ = false, in_inline_ = false, has_value_ = false;
  bool past_window_ = false; // a row past the window began: the scan counts the rest
  int phonetic_ = 0;
};

class XlsxWorkbook : public PackageWorkbook {
public:
  using PackageWorkbook::PackageWorkbook;

  std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) override {
    if (auto loaded = load_strings(); !loaded) {
      return loaded;
    }
    const auto& sheet = sheets_.at(index);
    if (sheet.member.empty() || !zip_->has(sheet.member)) {
      return xlsx_error(fmt::format("no worksheet for sheet {}", sheet.name));
    }
    // Both are created anew for each sheet, so no cursor position or flag carries over from an
    // earlier one.
    SheetHandler handler(strings_, cells);
    SheetScan scan(cells);
    return parse_member(*zip_, sheet.member, handler,
                        [&](std::string_view piece) { scan.feed(piece); });
  }

private:
  std::expected<void, std::string> load_strings() {
    if (strings_loaded_) {
      return {};
    }
    // Set before the member check, so a workbook without shared strings is looked up only once.
    strings_loaded_ = true;
    if (strings_member_.empty() || !zip_->has(strings_member_)) {
      return {};
    }
    SharedStringsHandler handler(strings_);
    auto parsed = parse_member(*zip_, strings_member_, handler);
    if (!parsed) {
      strings_loaded_ = false;
    }
    return parsed;
  }
};

} // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsx(std::unique_ptr<ZipArchive> zip) {
  auto parts = read_workbook_parts(*zip, "xl/workbook.xml");
  if (!parts) {
    return xlsx_error(parts.error());
  }
  // The archive changes owner only after read_workbook_parts is done with it; on the error path
  // above it is released with the parameter.
  return std::make_unique<XlsxWorkbook>(std::move(zip), std::move(parts->sheets),
                                        std::move(parts->shared_strings));
}

} // namespace lanternix::agent::attachments
