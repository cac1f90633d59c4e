// A zip archive held in memory (libzip), whose members are read in chunks under one budget of
// unpacked bytes shared by the whole archive, so a small archive cannot inflate without bound.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::agent::attachments {

class ZipArchive {
public:
  // Nothing when the bytes are not a zip archive.
  static std::unique_ptr<ZipArchive> open(std::string_view bytes, std::uint64_t unpack_budget);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool has(const std::string& name) const;
  // Feeds the member's bytes to `chunk` in pieces; `chunk` answers false to stop early. An error
  // text when the member is missing, damaged or would exceed the budget.
  std::expected<void, std::string>
  read(const std::string& name, const std::function<bool(std::string_view)>& chunk);
  // The whole member, for the small ones (relationships, workbook parts).
  std::expected<std::string, std::string> read_all(const std::string& name);

private:
  ZipArchive() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace lanternix::agent::attachments
