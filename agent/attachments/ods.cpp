// ods: the tables of content.xml. Rows and cells may repeat ("number-rows-repeated",
// "number-columns-repeated"); a run of repeats is handed on as one run, so a sheet that repeats
// an empty row a million times costs nothing.

#include "agent/attachments/ooxml.hpp"
#include "agent/attachments/workbook.hpp"
#include "agent/attachments/xml_stream.hpp"
#include "agent/attachments/zip_archive.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace lanternix::agent::attachments {

namespace {

constexpr const char* content_member = "content.xml";

// Compares the whole name with its prefix, which keeps office:value-type and calcext:value-type
// apart. `attrs` alternates names and values and ends with a null name; a null `attrs` finds
// nothing.
const char* exact_attr(const char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (name == attrs[0]) {
      return attrs[1];
    }
  }
  return nullptr;
}

// A repeat count from 1 to `max_sheet_rows` + 1. A missing, unreadable, zero or overflowing count
// becomes 1, so a cell or row is never lost through its count; the upper bound keeps later sums
// small.
std::uint64_t count_attr(const char** attrs, std::string_view name) {
  const char* text = exact_attr(attrs, name);
  std::uint64_t n = 1;
  if (!text || std::from_chars(text, text + std::strlen(text), n).ec != std::errc() || n == 0) {
    return 1;
  }
  return std::min<std::uint64_t>(n, max_sheet_rows + 1);
}

// The tables directly in the spreadsheet body, in order.
class NamesHandler : public XmlHandler {
public:
  void start(std::string_view name, const char** attrs) override {
    if (name == "table") {
      // Only tables at depth 0 are listed. `TableHandler` counts in the same way, so a position in
      // `names` is also the index it looks for.
      if (depth_++ == 0) {
        const char* table_name = exact_attr(attrs, "table:name");
        names.emplace_back(table_name ? table_name : "");
      }
    }
  }
  void end(std::string_view name) override {
    if (name == "table") {
      --depth_;
    }
  }
  void text(std::string_view) override {}
  std::vector<std::string> names;

private:
  int depth_ = 0;
};

// Collects the cells of the table at index `target` and then stops the parser. Values gather in
// `runs_` while a row is open and reach `cells_` at the row's end. `stream_` is a reference to a
// pointer because the parser is built from this handler and so can't exist before it.
class TableHandler : public XmlHandler {
public:
  TableHandler(std::size_t target, SheetCells& cells, XmlStream*& stream)
      : target_(target), cells_(cells), stream_(stream) {}

  void start(std::string_view name, const char** attrs) override {
    if (name == "table") {
      if (depth_++ == 0) {
        active_ = index_++ == target_;
      }
      return;
    }
    // At depth 2 and beyond the elements belong to a table nested in a cell, whose rows would
    // otherwise be mixed with the outer ones.
    if (!active_ || depth_ != 1) {
      return;
    }
    if (name == "table-row") {
      rows_repeated_ = count_attr(attrs, "table:number-rows-repeated");
      runs_.clear();
      column_ = 0;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      start_cell(attrs);
    } else if (in_cell_) {
      // A cell's comment sits inside the cell element, so everything up to the annotation's end is
      // kept out of the cell's text.
      if (name == "annotation") {
        ++annotation_;
      } else if (annotation_ > 0) {
      } else if (name == "p") {
        // The newline goes before the second and later paragraphs, so the text doesn't end in one.
        if (paragraphs_++ > 0) {
          text_ += '\n';
        }
      } else if (name == "s") {
        // One element can stand for many spaces; the cap of 1024 keeps a huge count from filling
        // memory.
        text_.append(std::min<std::uint64_t>(count_attr(attrs, "text:c"), 1024), ' ');
      } else if (name == "tab") {
        text_ += '\t';
      } else if (name == "line-break") {
        text_ += '\n';
      }
    }
  }

  void end(std::string_view name) override {
    if (name == "table") {
      // Nothing after the target table matters, so the rest of the document needn't be parsed.
      if (--depth_ == 0 && active_) {
        active_ = false;
        stream_->stop();
      }
      return;
    }
    if (!active_ || depth_ != 1) {
      return;
    }
    if (name == "annotation") {
      --annotation_;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      end_cell();
    } else if (name == "table-row") {
      // The row's repeat count applies to each run, so a row with two runs repeated 500 times
      // makes two calls to `add`, not a thousand.
      for (const auto& run : runs_) {
        cells_.add(row_, run.column, run.value, run.columns, rows_repeated_);
      }
      row_ = std::min<std::uint64_t>(row_ + rows_repeated_, max_sheet_rows);
    }
  }

  void text(std::string_view piece) override {
    // Text outside a paragraph, such as the white space between elements, is dropped.
    if (active_ && in_cell_ && annotation_ == 0 && paragraphs_ > 0) {
      text_.append(piece);
    }
  }

private:
  // One value filling `columns` cells from `column` on, both counted from zero.
  struct Run {
    std::uint64_t column;
    std::uint64_t columns;
    CellValue value;
  };

  void start_cell(const char** attrs) {
    in_cell_ = true;
    paragraphs_ = 0;
    text_.clear();
    columns_repeated_ = std::min<std::uint64_t>(
        count_attr(attrs, "table:number-columns-repeated"), max_sheet_columns);
    const char* type = exact_attr(attrs, "office:value-type");
    const char* ext_type = exact_attr(attrs, "calcext:value-type");
    // An error in calcext:value-type overrides the office type, which may call the same cell a
    // string or a number.
    type_ = ext_type && std::string_view(ext_type) == "error" ? "error" : (type ? type : "");
    value_.clear();
    const char* value = nullptr;
    if (type_ == "float" || type_ == "percentage" || type_ == "currency") {
      value = exact_attr(attrs, "office:value");
    } else if (type_ == "date") {
      value = exact_attr(attrs, "office:date-value");
    } else if (type_ == "time") {
      value = exact_attr(attrs, "office:time-value");
    } else if (type_ == "boolean") {
      value = exact_attr(attrs, "office:boolean-value");
    } else if (type_ == "string") {
      value = exact_attr(attrs, "office:string-value");
    }
    // Tells an empty office:string-value from a missing one: the empty one is the cell's value,
    // the missing one falls back to the paragraphs.
    has_attr_value_ = value != nullptr;
    if (value) {
      value_ = value;
    }
  }

  void end_cell() {
    in_cell_ = false;
    CellValue value;
    if (type_ == "float" || type_ == "percentage" || type_ == "currency") {
      value = number_value(value_);
    } else if (type_ == "date" || type_ == "time") {
      value = value_;
    } else if (type_ == "boolean") {
      value = value_ == "true";
    } else if (type_ == "string") {
      value = has_attr_value_ ? value_ : text_;
    } else if (type_ == "error") {
      value = ErrorCell{text_};
    }
    // Empty cells make no run but still move the column on. A value at column 2 repeated 3 times
    // is stored as {2, 3}, and the next cell starts at column 5.
    if (!std::holds_alternative<EmptyCell>(value) && column_ < max_sheet_columns) {
      runs_.push_back({column_, columns_repeated_, std::move(value)});
    }
    column_ = std::min<std::uint64_t>(column_ + columns_repeated_, max_sheet_columns);
  }

  std::size_t target_;
  SheetCells& cells_;
  XmlStream*& stream_;
  std::size_t index_ = 0;
  int depth_ = 0;
  bool active_ = false;
  std::uint64_t row_ = 0, column_ = 0, rows_repeated_ = 1, columns_repeated_ = 1;
  std::vector<Run> runs_;
  bool in_cell_ = false, has_attr_value_ = false;
  int annotation_ = 0;
  int paragraphs_ = 0;
  std::string type_, value_, text_;
};

class OdsWorkbook : public Workbook {
public:
  OdsWorkbook(std::unique_ptr<ZipArchive> zip, std::vector<std::string> names)
      : zip_(std::move(zip)), names_(std::move(names)) {}

  std::vector<std::string> sheet_names() const override { return names_; }

  std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) override {
    // `handler` refers to `stream`, which must be set before the first `feed`, as the handler
    // calls `stop` through it.
    XmlStream* stream = nullptr;
    TableHandler handler(index, cells, stream);
    XmlStream parser(handler);
    stream = &parser;
    bool bad = false;
    // The callback returns false both for malformed XML and for the handler's own stop; `bad`
    // tells the two apart afterwards.
    auto read = zip_->read(content_member, [&](std::string_view piece) {
      if (!parser.feed(piece)) {
        bad = true;
        return false;
      }
      return !parser.stopped();
    });
    if (!read) {
      return std::unexpected(fmt::format("Ods error: {}", read.error()));
    }
    if (bad || !parser.finish()) {
      return std::unexpected(fmt::format("Ods error: {}", parser.error()));
    }
    return {};
  }

private:
  std::unique_ptr<ZipArchive> zip_;
  std::vector<std::string> names_;
};

} // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_ods(std::unique_ptr<ZipArchive> zip) {
  if (!zip->has(content_member)) {
    return std::unexpected(std::string("Ods error: content.xml is missing"));
  }
  // This pass runs through all of content.xml just for the names; each `read_sheet` then parses it
  // again from the start, so no cells are held between calls.
  NamesHandler names;
  if (auto parsed = parse_member(*zip, content_member, names); !parsed) {
    return std::unexpected(fmt::format("Ods error: {}", parsed.error()));
  }
  return std::make_unique<OdsWorkbook>(std::move(zip), std::move(names.names));
}

} // namespace lanternix::agent::attachments
