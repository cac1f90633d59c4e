#include "agent/attachments/workbook.hpp"

#include "agent/attachments/zip_archive.hpp"

#include <algorithm>

namespace lanternix::agent::attachments {

std::uint64_t unpack_budget_for(std::size_t file_bytes) {
  const std::uint64_t ratio_bound =
      file_bytes > max_unpacked_bytes / unpacked_bytes_per_file_byte
          ? max_unpacked_bytes
          : static_cast<std::uint64_t>(file_bytes) * unpacked_bytes_per_file_byte;
  return std::clamp(ratio_bound, least_unpacked_bytes, max_unpacked_bytes);
}

std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes) {
  return open_workbook(bytes, unpack_budget_for(bytes.size()));
}

std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(std::string_view bytes,
                                                                    std::uint64_t unpack_budget) {
  constexpr std::string_view compound_file = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  if (bytes.starts_with(compound_file)) {
    return open_xls(bytes);
  }
  if (bytes.starts_with("PK")) {
    auto zip = ZipArchive::open(bytes, unpack_budget);
    if (zip) {
      if (zip->has("xl/workbook.xml")) {
        return open_xlsx(std::move(zip));
      }
      if (zip->has("xl/workbook.bin")) {
        return open_xlsb(std::move(zip));
      }
      if (zip->has("content.xml")) {
        std::string mime;
        (void)zip->read("mimetype", [&](std::string_view piece) {
          mime.append(piece.substr(0, 128));
          return mime.size() < 128;
        });
        if (mime.starts_with("application/vnd.oasis.opendocument.spreadsheet")) {
          return open_ods(std::move(zip));
        }
      }
    }
  }
  return std::unexpected(std::string("Cannot detect file format"));
}

} // namespace lanternix::agent::attachments
