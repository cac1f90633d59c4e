// Workbook readers: xlsx and xlsm (zip + XML), xlsb (zip + BIFF12 records), ods (zip + ODF XML)
// and xls (BIFF8 or BIFF5 in an OLE2 compound file), told apart by their content.
//
// A reader opens the workbook from memory, lists its sheets (hidden ones too, workbook order)
// and hands each sheet's cells to a `SheetCells`. Failures are texts in the reader's own words
// ("Cannot detect file format", "Xlsx error: …"). Every reader is bounded: zip members inflate at
// most `unpack_budget_for` the file's size in all, cells beyond the grid are dropped, and the
// collector keeps only the rows a preview shows.
#pragma once

#include "agent/attachments/sheet_text.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::agent::attachments {

// The most bytes the members of one zip workbook may inflate to, together: a multiple of the
// file's own size, as the xls reader's streams are bounded by the sectors the file holds. Sheet
// XML packs about ten to one, so a real workbook stays far below the ratio, while a small file
// that claims gigabytes is stopped at a cost in proportion to its size.
inline constexpr std::uint64_t unpacked_bytes_per_file_byte = 100;
// However small the file, this much may be unpacked; however large, never more than the most.
inline constexpr std::uint64_t least_unpacked_bytes = 1ull << 20;
inline constexpr std::uint64_t max_unpacked_bytes = 1ull << 30;
std::uint64_t unpack_budget_for(std::size_t file_bytes);

class Workbook {
public:
  virtual ~Workbook() = default;
  virtual std::vector<std::string> sheet_names() const = 0;
  // Reads sheet `index` into `cells`; an error text when this sheet cannot be read.
  virtual std::expected<void, std::string> read_sheet(std::size_t index, SheetCells& cells) = 0;
};

// Opens a workbook of any of the formats, detected from the bytes; its zip members inflate at most
// `unpack_budget_for` its size, or `unpack_budget`.
std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes);
std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes,
                                                                    std::uint64_t unpack_budget);

// The format readers, for bytes already known to be of their kind.
class ZipArchive;
std::expected<std::unique_ptr<Workbook>, std::string> open_xlsx(std::unique_ptr<ZipArchive> zip);
std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::unique_ptr<ZipArchive> zip);
std::expected<std::unique_ptr<Workbook>, std::string> open_ods(std::unique_ptr<ZipArchive> zip);
std::expected<std::unique_ptr<Workbook>, std::string> open_xls(std::string_view bytes);

// "A1"-style references: the zero-based column of the letters and the row of the digits.
struct CellRef {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  bool has_row = false;
};
bool parse_cell_ref(std::string_view text, CellRef& out);

} // namespace lanternix::agent::attachments
