/*
 * Finds the members of a zipped workbook and reads the numbers and cell references in them.
 * `read_workbook_parts` lists the sheets with their relationship ids, loads the relationships of
 * the same part and joins the two by id, which gives each sheet the member that holds its cells.
 * Targets are resolved against the part's folder while the relationships are read, so later steps
 * work with full member names.
 */
#include "agent/attachments/ooxml.hpp"

#include "agent/attachments/workbook.hpp"
#include "agent/attachments/xml_stream.hpp"
#include "agent/attachments/zip_archive.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace lanternix::agent::attachments {

namespace {

// A target relative to the folder of `part`, with "." and ".." folded; "/x" is from the root.
std::string resolve_target(const std::string& part, std::string_view target) {
  // From "xl/workbook.xml", the target "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml"
  // and "../a.xml" gives "a.xml". The part's folders go in first so that ".." can remove them; a
  // ".." at the root is ignored.
  std::vector<std::string> segments;
  std::string_view rest = target;
  if (target.starts_with('/')) {
    rest.remove_prefix(1);
  } else {
    std::string_view folder(part);
    const auto slash = folder.rfind('/');
    folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
    while (!folder.empty()) {
      const auto next = folder.find('/');
      segments.emplace_back(folder.substr(0, next));
      folder = next == std::string_view::npos ? std::string_view() : folder.substr(next + 1);
    }
  }
  while (!rest.empty()) {
    const auto next = rest.find('/');
    const std::string_view segment = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.emplace_back(segment);
    }
  }
  std::string joined;
  for (const auto& segment : segments) {
    joined += joined.empty() ? segment : "/" + segment;
  }
  return joined;
}

// Fills `out_` with the relationships that point inside the package; external targets are left
// out, as they name no zip member. When an id occurs twice, the later one wins. Both references
// must outlive the handler.
class RelsHandler : public XmlHandler {
public:
  RelsHandler(const std::string& part, std::map<std::string, Relationship>& out)
      : part_(part), out_(out) {}
  void start(std::string_view name, const char** attrs) override {
    if (name != "Relationship") {
      return;
    }
    const char* id = xml_attr(attrs, "Id");
    const char* target = xml_attr(attrs, "Target");
    const char* type = xml_attr(attrs, "Type");
    const char* mode = xml_attr(attrs, "TargetMode");
    if (id && target && !(mode && std::string_view(mode) == "External")) {
      out_[id] = Relationship{resolve_target(part_, target), type ? type : ""};
    }
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}

private:
  const std::string& part_;
  std::map<std::string, Relationship>& out_;
};

// Collects a (name, relationship id) pair per sheet in document order. A missing attribute becomes
// an empty string, so the sheet keeps its place in the list.
class WorkbookHandler : public XmlHandler {
public:
  explicit WorkbookHandler(std::vector<std::pair<std::string, std::string>>& sheets)
      : sheets_(sheets) {}
  void start(std::string_view name, const char** attrs) override {
    if (name != "sheet") {
      return;
    }
    const char* sheet_name = xml_attr(attrs, "name");
    const char* id = xml_attr(attrs, "id");
    sheets_.emplace_back(sheet_name ? sheet_name : "", id ? id : "");
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}

private:
  std::vector<std::pair<std::string, std::string>>& sheets_;
};

} // namespace

// A part without a folder, such as "a.xml", has its list in "_rels/a.xml.rels". A missing list
// gives an empty map, not an error.
std::map<std::string, Relationship> read_relationships(ZipArchive& zip, const std::string& part) {
  const auto slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  const std::string member = folder + "_rels/" + file + ".rels";
  std::map<std::string, Relationship> rels;
  if (zip.has(member)) {
    RelsHandler handler(part, rels);
    (void)parse_member(zip, member, handler); // a damaged list leaves what it named
  }
  return rels;
}

std::string shared_strings_member(const std::map<std::string, Relationship>& rels,
                                  const std::string& fallback) {
  for (const auto& [id, rel] : rels) {
    // Only the end of the type is compared, so the namespace in front of it may differ. The map is
    // walked in order of id, and the first match wins.
    if (rel.type.ends_with("/sharedStrings")) {
      return rel.target;
    }
  }
  return fallback;
}

std::expected<WorkbookParts, std::string> read_workbook_parts(ZipArchive& zip,
                                                              const std::string& part) {
  std::vector<std::pair<std::string, std::string>> listed;
  WorkbookHandler handler(listed);
  if (auto parsed = parse_member(zip, part, handler); !parsed) {
    return std::unexpected(parsed.error());
  }
  const auto rels = read_relationships(zip, part);
  WorkbookParts parts;
  for (auto& [name, id] : listed) {
    // A sheet whose id has no relationship stays in the list with an empty member, so indexes
    // still match the workbook's own order.
    const auto found = rels.find(id);
    parts.sheets.push_back({name, found == rels.end() ? "" : found->second.target});
  }
  // The fallback is just a name; nothing here checks that the archive holds it.
  parts.shared_strings = shared_strings_member(rels, "xl/sharedStrings.xml");
  return parts;
}

PackageWorkbook::PackageWorkbook(std::unique_ptr<ZipArchive> zip, std::vector<SheetEntry> sheets,
                                 std::string shared_strings)
    : zip_(std::move(zip)), sheets_(std::move(sheets)), strings_member_(std::move(shared_strings)) {}

// Defined here because destroying `zip_` needs the full `ZipArchive` type, which the header only
// declares.
PackageWorkbook::~PackageWorkbook() = default;

CellValue number_value(std::string_view text) {
  double number = 0;
  const auto done = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a finite number: "1.50" becomes 1.5, while "12kg", "nan", "1e999" and
  // an empty text come back unchanged.
  if (done.ec != std::errc() || done.ptr != text.data() + text.size() || !std::isfinite(number)) {
    return std::string(text);
  }
  return number;
}

// Splits a reference into zero-based column and row: "AB12" gives 1 * 26 + 2 - 1 = 27 and 11.
// Without a leading letter it returns false and leaves `out` alone. The column isn't held against
// the sheet limit here.
bool parse_cell_ref(std::string_view text, CellRef& out) {
  std::size_t i = 0;
  std::uint64_t column = 0;
  // Stopping after four letters keeps the column from overflowing; a fifth letter then makes the
  // row unreadable.
  while (i < text.size() && i < 4) {
    const char c = text[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (upper < 'A' || upper > 'Z') {
      break;
    }
    column = column * 26 + static_cast<std::uint64_t>(upper - 'A' + 1);
    ++i;
  }
  if (i == 0) {
    return false;
  }
  out.column = column - 1;
  std::uint64_t row = 0;
  const auto done = std::from_chars(text.data() + i, text.data() + text.size(), row);
  // A missing, zero or malformed row still returns true, with `has_row` false and `row` 0, so "C"
  // alone gives column 2.
  out.has_row = done.ec == std::errc() && row > 0 && done.ptr == text.data() + text.size();
  out.row = out.has_row ? row - 1 : 0;
  return true;
}

} // namespace lanternix::agent::attachments
