// What xlsx and xlsb share: the package relationships that name a workbook's members, the pool
// of shared strings and the reading of a number as the cell model keeps it.
#pragma once

#include "agent/attachments/sheet_text.hpp"
#include "agent/attachments/workbook.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::agent::attachments {

class ZipArchive;

// The names of a reader's sheet list, in order.
template <typename Sheets> std::vector<std::string> names_of(const Sheets& sheets) {
  std::vector<std::string> names;
  for (const auto& sheet : sheets) {
    names.push_back(sheet.name);
  }
  return names;
}

// Shared strings in one buffer.
class StringPool {
public:
  void add(std::string_view text) {
    offsets_.push_back(text_.size());
    text_.append(text);
  }
  std::size_t size() const { return offsets_.size(); }
  std::string_view at(std::size_t i) const {
    const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : text_.size();
    return std::string_view(text_).substr(offsets_[i], end - offsets_[i]);
  }

private:
  std::string text_;
  std::vector<std::size_t> offsets_;
};

struct SheetEntry {
  std::string name;
  std::string member; // the zip member of its cells; empty when the relationship is missing
};

struct WorkbookParts {
  std::vector<SheetEntry> sheets;
  std::string shared_strings; // member name; empty when the workbook has none
};

// A workbook of the zip package that xlsx and xlsb share: its sheets with their members and its
// shared strings, read once on first use.
class PackageWorkbook : public Workbook {
public:
  PackageWorkbook(std::unique_ptr<ZipArchive> zip, std::vector<SheetEntry> sheets,
                  std::string shared_strings);
  ~PackageWorkbook() override;
  std::vector<std::string> sheet_names() const override { return names_of(sheets_); }

protected:
  std::unique_ptr<ZipArchive> zip_;
  std::vector<SheetEntry> sheets_;
  std::string strings_member_;
  StringPool strings_;
  bool strings_loaded_ = false;
};

struct Relationship {
  std::string target; // the zip member
  std::string type;
};

// The relationships of `part` ("xl/workbook.xml" → "xl/_rels/workbook.xml.rels"), by id.
std::map<std::string, Relationship> read_relationships(ZipArchive& zip, const std::string& part);

// The sheets of an xlsx workbook part and its shared-strings member.
std::expected<WorkbookParts, std::string> read_workbook_parts(ZipArchive& zip,
                                                              const std::string& part);

// The member of the shared strings among a part's relationships, or `fallback`.
std::string shared_strings_member(const std::map<std::string, Relationship>& rels,
                                  const std::string& fallback);

// A number's text as the cell model keeps it: a double when it reads as one, else the text.
CellValue number_value(std::string_view text);

} // namespace lanternix::agent::attachments
