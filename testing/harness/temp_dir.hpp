// A temporary folder that is removed, with everything in it, when its owner goes away.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lanternix::testing {

class TempDir {
public:
  // A new folder "<prefix>XXXXXX" (mode 0700) in the system's temporary folder.
  static std::expected<TempDir, std::string> create(std::string_view prefix);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; the object is empty afterwards.
  void remove();

private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

} // namespace lanternix::testing
