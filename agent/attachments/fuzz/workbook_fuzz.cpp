// Fuzzes the workbook readers (xls, xlsx, xlsb, ods) with arbitrary bytes: none may crash, leak
// or allocate beyond the fuzzer's memory limit, and every sheet that reads renders within the
// preview's character limit. The zip budget is lowered so that an inflating input costs
// milliseconds rather than the seconds the real one-gigabyte budget allows.
#include "agent/attachments/sheet_text.hpp"
#include "agent/attachments/workbook.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::uint64_t unpack_budget = 32u << 20;
constexpr std::uint64_t row_cap = 5000;
constexpr std::uint64_t keep_chars = 200'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lanternix::agent::attachments;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto workbook = open_workbook(bytes, unpack_budget);
  if (!workbook) {
    if (workbook.error().empty()) {
      std::abort();
    }
    return 0;
  }
  PreviewText text(keep_chars);
  const auto names = (*workbook)->sheet_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SheetCells cells(row_cap, 2 * keep_chars * 4 + 4096);
    if (!(*workbook)->read_sheet(i, cells)) {
      continue;
    }
    if (cells.row_count() > max_sheet_rows || cells.column_count() > max_sheet_columns) {
      std::abort();
    }
    cells.write(names[i], text);
  }
  if (text.kept().size() > 4 * keep_chars || text.bytes() < text.kept().size()) {
    std::abort();
  }
  return 0;
}
